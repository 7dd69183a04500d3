// MIME types of served files: a content-signature table first (magic numbers, in order, first
// match wins), then a fixed extension table. The table stores no types, so this runs per request.
#include <algorithm>
#include <array>
#include <cctype>

#include "deskview/assets.h"

namespace deskview {
namespace {

using namespace std::string_view_literals;
using Bytes = std::span<const std::uint8_t>;

bool at(Bytes b, std::size_t offset, std::string_view magic) {
  if (b.size() < offset + magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (b[offset + i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

bool starts(Bytes b, std::string_view magic) { return at(b, 0, magic); }

// Little- and big-endian fields; 0 past the end, which no check below accepts as a fit.
std::uint32_t le32(Bytes b, std::size_t offset) {
  return b.size() < offset + 4 ? 0
                               : b[offset] | (b[offset + 1] << 8) | (b[offset + 2] << 16) |
                                     (std::uint32_t{b[offset + 3]} << 24);
}
std::uint32_t be32(Bytes b, std::size_t offset) {
  return b.size() < offset + 4 ? 0
                               : (std::uint32_t{b[offset]} << 24) | (b[offset + 1] << 16) |
                                     (b[offset + 2] << 8) | b[offset + 3];
}

// Whether a part of length bytes starting at offset lies within the file.
bool fits(Bytes b, std::uint64_t offset, std::uint64_t length) {
  return offset <= b.size() && length <= b.size() - offset;
}

// A text file can begin with the printable magic of many formats ("MZ", "GIF89a", "%PDF-"...). A
// binary type therefore needs the header fields that the format itself defines to hold too:
// fields that text cannot hold (zero bytes, control bytes, sizes that fit the file), so that a
// script or style sheet is never served as a binary type.

// ISO base media files: a "ftyp" box whose major brand names the kind.
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
  // The box holds its size, type, major brand, minor version and whole compatible brands.
  const std::uint32_t size = be32(b, 0);
  if (!at(b, 4, "ftyp") || size < 16 || size % 4 != 0 || !fits(b, 0, size)) return false;
  for (std::string_view brand : brands) {
    if (at(b, 8, brand)) return true;
  }
  return false;
}

// RIFF files (and IFF ones, big-endian) begin with a chunk of a four-character id and a size that
// fits the file.
bool riff(Bytes b, std::string_view form) {
  return starts(b, "RIFF") && at(b, 8, form) && fits(b, 20, le32(b, 16)) && le32(b, 4) >= 4;
}

bool iff(Bytes b, std::string_view form) {
  return starts(b, "FORM") && at(b, 8, form) && fits(b, 20, be32(b, 16)) && be32(b, 4) >= 4;
}

// The name of the first member of a ZIP archive tells the office and e-book formats apart.
std::string_view zip_first_name(Bytes b) {
  if (!starts(b, "PK\x03\x04"sv) || b.size() < 30) return {};
  const std::size_t length = b[26] | (b[27] << 8);
  if (b.size() < 30 + length) return {};
  return {reinterpret_cast<const char*>(b.data() + 30), length};
}

bool zip_member(Bytes b, std::string_view prefix) { return zip_first_name(b).starts_with(prefix); }

// ODF and EPUB store an uncompressed "mimetype" member first whose bytes are the type.
bool zip_mimetype(Bytes b, std::string_view type) {
  return zip_first_name(b) == "mimetype" && at(b, 38, type);
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t skip_space(Bytes b) {
  std::size_t i = 0;
  while (i < b.size() && is_space(b[i])) ++i;
  return i;
}

std::uint8_t upper(std::uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// An HTML document opens (after white space) with one of these, case-insensitively, followed by
// a space or ">": the patterns browsers use to sniff HTML.
bool html(Bytes b) {
  static constexpr std::array kOpenings = {
      "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
      "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,      "<STYLE"sv,  "<TITLE"sv,
      "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,      "<!--"sv};
  const std::size_t start = skip_space(b);
  for (std::string_view opening : kOpenings) {
    if (b.size() < start + opening.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < opening.size() && same; ++i) {
      same = upper(b[start + i]) == static_cast<std::uint8_t>(opening[i]);
    }
    const std::uint8_t end = b[start + opening.size()];
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

bool xml(Bytes b) { return at(b, skip_space(b), "<?xml"); }

// A script whose "#!" line names a shell (directly or through env); other interpreters such as
// node are not shell scripts.
bool shell(Bytes b) {
  if (!starts(b, "#!")) return false;
  std::size_t i = 2;
  while (i < b.size() && b[i] == ' ') ++i;
  auto word = [&] {
    const std::size_t from = i;
    while (i < b.size() && b[i] != ' ' && b[i] != '\t' && b[i] != '\n' && b[i] != '\r') ++i;
    std::string_view text(reinterpret_cast<const char*>(b.data() + from), i - from);
    while (i < b.size() && (b[i] == ' ' || b[i] == '\t')) ++i;
    return text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1);
  };
  std::string_view program = word();
  if (program == "env") program = word();
  static constexpr std::array kShells = {"sh"sv,  "bash"sv, "dash"sv, "zsh"sv, "ksh"sv,
                                         "csh"sv, "tcsh"sv, "ash"sv,  "fish"sv, "mksh"sv};
  for (std::string_view name : kShells) {
    if (program == name) return true;
  }
  return false;
}

// A PE image: the DOS header's e_lfanew field points at "PE\0\0".
bool portable_executable(Bytes b) {
  return starts(b, "MZ") && b.size() >= 0x40 && at(b, le32(b, 0x3C), "PE\x00\x00"sv);
}

// Version 2 or 3, header lengths, then the ZIP archive where they say it begins.
bool chrome_extension(Bytes b) {
  if (!starts(b, "Cr24")) return false;
  const std::uint32_t version = le32(b, 4);
  std::uint64_t archive = 0;
  if (version == 2) {
    archive = 16 + std::uint64_t{le32(b, 8)} + le32(b, 12);
  } else if (version == 3) {
    archive = 12 + std::uint64_t{le32(b, 8)};
  } else {
    return false;
  }
  return fits(b, archive, 4) && at(b, archive, "PK\x03\x04"sv);
}

// FWS is uncompressed and states its own length; CWS is a zlib stream after the 8-byte header;
// ZWS an LZMA stream whose stated length fits the file.
bool shockwave_flash(Bytes b) {
  if (b.size() < 8 || b[3] == 0 || b[3] > 60) return false;
  const std::uint32_t length = le32(b, 4);
  if (starts(b, "FWS")) return length == b.size();
  if (starts(b, "CWS"))
    return length >= 8 && b.size() >= 10 && (b[8] & 0x0F) == 8 && (b[8] >> 4) <= 7 &&
           ((b[8] << 8) | b[9]) % 31 == 0;
  if (starts(b, "ZWS")) return length >= 8 && b.size() >= 17 && fits(b, 17, le32(b, 8)) && b[12] < 225;
  return false;
}

// The logical screen descriptor, its colour table, then a block that can follow it: an
// extension, an image (whose code size is 2 to 8) or, ending the file, the trailer.
bool gif(Bytes b) {
  if (!(starts(b, "GIF87a") || starts(b, "GIF89a")) || b.size() < 14) return false;
  const std::uint8_t flags = b[10];
  const std::size_t block = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u);
  if (!fits(b, block, 1)) return false;
  switch (b[block]) {
    case 0x21: {
      if (!fits(b, block + 1, 1)) return false;
      const std::uint8_t label = b[block + 1];
      return label == 0xF9 || label == 0xFE || label == 0x01 || label == 0xFF;
    }
    case 0x2C: {
      if (!fits(b, block + 9, 1)) return false;
      const std::uint8_t image_flags = b[block + 9];
      const std::size_t code_size = block + 10 + ((image_flags & 0x80) ? 3u << ((image_flags & 7) + 1) : 0u);
      return fits(b, code_size, 1) && b[code_size] >= 2 && b[code_size] <= 8;
    }
    case 0x3B:
      return block + 1 == b.size();
    default:
      return false;
  }
}

// The header line ("%PDF-" and a version), and in the last kilobyte the file's end: "startxref",
// the offset of the cross-reference section and "%%EOF".
bool pdf(Bytes b) {
  if (!starts(b, "%PDF-") || b.size() < 9 || b[5] < '1' || b[5] > '2' || b[6] != '.' ||
      b[7] < '0' || b[7] > '9' || (b[8] != '\r' && b[8] != '\n'))
    return false;
  const std::size_t tail = b.size() > 1024 ? b.size() - 1024 : 0;
  const std::string_view end(reinterpret_cast<const char*>(b.data()) + tail, b.size() - tail);
  const std::size_t xref = end.rfind("startxref");
  if (xref == std::string_view::npos) return false;
  std::size_t i = xref + 9;
  const auto skip_eol = [&] {
    const std::size_t from = i;
    while (i < end.size() && (end[i] == '\r' || end[i] == '\n' || end[i] == ' ')) ++i;
    return i > from;
  };
  if (!skip_eol()) return false;
  const std::size_t digits = i;
  while (i < end.size() && std::isdigit(static_cast<unsigned char>(end[i]))) ++i;
  return i > digits && skip_eol() && end.substr(i).starts_with("%%EOF");
}

// An ID3v2 tag: major version 2 to 4, no unknown flag, a sync-safe size that fits the file.
bool id3(Bytes b) {
  if (!starts(b, "ID3") || b.size() < 10) return false;
  const std::uint8_t major = b[3];
  if (major < 2 || major > 4 || b[4] == 0xFF) return false;
  const std::uint8_t unknown_flags = major == 2 ? 0x3F : major == 3 ? 0x1F : 0x0F;
  if (b[5] & unknown_flags) return false;
  std::uint32_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (b[i] & 0x80) return false;
    size = (size << 7) | b[i];
  }
  return fits(b, 10, size);
}

// "fLaC", then the STREAMINFO block, which always comes first and is 34 bytes long.
bool flac(Bytes b) {
  return starts(b, "fLaC") && b.size() >= 42 && (b[4] & 0x7F) == 0 && b[5] == 0 && b[6] == 0 &&
         b[7] == 34;
}

// "BZh" and a block size, then an empty stream's end marker, or a first block whose header
// (not randomised, as no current writer makes it) points inside a block of that size.
bool bzip2(Bytes b) {
  if (!starts(b, "BZh") || b.size() < 14 || b[3] < '1' || b[3] > '9') return false;
  if (at(b, 4, "\x17\x72\x45\x38\x50\x90"sv)) return true;
  if (!at(b, 4, "\x31\x41\x59\x26\x53\x59"sv) || b.size() < 18 || (b[14] & 0x80)) return false;
  const std::uint32_t origin =
      ((b[14] & 0x7Fu) << 17) | (b[15] << 9) | (b[16] << 1) | (b[17] >> 7);
  return origin < (b[3] - '0') * 100000u;
}

// An ar archive's first member header ends with "`\n".
bool ar_archive(Bytes b) { return starts(b, "!<arch>\n") && at(b, 66, "`\n"); }

// A ustar header: its magic and version, and a checksum that adds up.
bool tar(Bytes b) {
  if (!(at(b, 257, "ustar\x00" "00"sv) || at(b, 257, "ustar  \x00"sv)) || b.size() < 512) return false;
  std::uint32_t stated = 0;
  std::size_t i = 148;
  while (i < 156 && b[i] == ' ') ++i;
  const std::size_t digits = i;
  for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i) stated = stated * 8 + (b[i] - '0');
  if (i == digits) return false;
  std::uint32_t sum = 0;
  for (std::size_t j = 0; j < 512; ++j) sum += (j >= 148 && j < 156) ? ' ' : b[j];
  return sum == stated;
}

// The first volume descriptor of an ISO 9660 image: a known type, "CD001" and version 1.
bool iso9660(Bytes b) {
  if (!at(b, 0x8001, "CD001") || !fits(b, 0x8006, 1) || b[0x8006] != 1) return false;
  const std::uint8_t type = b[0x8000];
  return type <= 3 || type == 0xFF;
}

// "dex\n", three version digits and a zero byte.
bool dex(Bytes b) {
  return starts(b, "dex\n") && b.size() >= 8 && std::isdigit(b[4]) && std::isdigit(b[5]) &&
         std::isdigit(b[6]) && b[7] == 0;
}

// WOFF and WOFF2 headers: a known font flavour and a total length that fits the file.
bool woff(Bytes b, std::string_view magic, std::uint32_t header_size) {
  if (!starts(b, magic)) return false;
  const std::uint32_t flavor = be32(b, 4);
  const bool known = flavor == 0x00010000 || at(b, 4, "OTTO") || at(b, 4, "true") || at(b, 4, "ttcf");
  const std::uint32_t length = be32(b, 8);
  return known && length >= header_size && length <= b.size();
}

// The IFF form of a DjVu document holds its whole length.
bool djvu(Bytes b) {
  return starts(b, "AT&TFORM") && at(b, 12, "DJV") && be32(b, 8) >= 4 && fits(b, 12, be32(b, 8));
}

// A Radiance picture: header lines, an empty line, then the resolution line ("-Y 480 +X 640").
bool radiance(Bytes b) {
  if (!starts(b, "#?RADIANCE\n")) return false;
  const std::string_view text(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 8192));
  const std::size_t blank = text.find("\n\n");
  if (blank == std::string_view::npos) return false;
  std::string_view line = text.substr(blank + 2);
  line = line.substr(0, line.find('\n'));
  auto axis = [&](std::string_view& rest) {
    if (rest.size() < 4 || (rest[0] != '-' && rest[0] != '+') || (rest[1] != 'X' && rest[1] != 'Y') ||
        rest[2] != ' ' || !std::isdigit(static_cast<unsigned char>(rest[3])))
      return false;
    std::size_t i = 3;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    rest.remove_prefix(i);
    return true;
  };
  if (!axis(line) || line.empty() || line[0] != ' ') return false;
  line.remove_prefix(1);
  return axis(line) && line.empty();
}

// "#!AMR\n" and then frames to the very end of the file, each a valid header and its bytes.
bool amr(Bytes b) {
  if (!starts(b, "#!AMR\n")) return false;
  static constexpr std::uint8_t kFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5,
                                                   0,  0,  0,  0,  0,  0,  0};
  std::size_t i = 6;
  if (i == b.size()) return false;
  while (i < b.size()) {
    const std::uint8_t header = b[i];
    const std::uint8_t type = (header >> 3) & 0x0F;
    if ((header & 0x83) != 0 || (type > 8 && type != 15)) return false;
    i += 1 + kFrameBytes[type];
  }
  return i == b.size();
}

bool bmp(Bytes b) {
  if (!starts(b, "BM") || b.size() < 18) return false;
  const std::uint32_t header = b[14] | (b[15] << 8) | (b[16] << 16) | (std::uint32_t{b[17]} << 24);
  return header == 12 || header == 40 || header == 52 || header == 56 || header == 64 ||
         header == 108 || header == 124;
}

bool mp3_frame(Bytes b) {
  return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xFB || b[1] == 0xF3 || b[1] == 0xF2);
}

bool matroska(Bytes b) { return starts(b, "\x1A\x45\xDF\xA3"sv); }

bool webm(Bytes b) {
  if (!matroska(b)) return false;
  const std::string_view head(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 64));
  return head.find("webm") != std::string_view::npos;
}

struct Signature {
  std::string_view mime;
  bool (*match)(Bytes);
};

// Order matters where one format is a special case of another (office files are ZIP archives,
// CR2 is TIFF, the "ftyp" kinds share one box); the three text kinds come last.
constexpr Signature kSignatures[] = {
    // executables and binary code
    {"application/x-executable", [](Bytes b) { return starts(b, "\x7F" "ELF"); }},
    {"application/vnd.microsoft.portable-executable", portable_executable},
    {"application/x-mach-binary",
     [](Bytes b) {
       return starts(b, "\xFE\xED\xFA\xCE"sv) || starts(b, "\xFE\xED\xFA\xCF"sv) ||
              starts(b, "\xCE\xFA\xED\xFE"sv) || starts(b, "\xCF\xFA\xED\xFE"sv);
     }},
    {"application/java-vm", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE"sv); }},
    {"application/wasm", [](Bytes b) { return starts(b, "\x00" "asm"sv); }},
    {"application/vnd.android.dex", dex},
    {"application/x-llvm", [](Bytes b) { return starts(b, "BC\xC0\xDE"sv); }},
    {"application/vnd.sqlite3", [](Bytes b) { return starts(b, "SQLite format 3\x00"sv); }},
    {"application/vnd.debian.binary-package",
     [](Bytes b) { return starts(b, "!<arch>\ndebian-binary") && ar_archive(b); }},
    {"application/x-archive", ar_archive},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"sv); }},
    {"application/x-google-chrome-extension", chrome_extension},
    {"application/x-shockwave-flash", shockwave_flash},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    // images
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/gif", gif},
    {"image/webp", [](Bytes b) { return riff(b, "WEBP"); }},
    {"image/x-canon-cr2", [](Bytes b) { return starts(b, "II*\x00"sv) && at(b, 8, "CR"); }},
    {"image/tiff", [](Bytes b) { return starts(b, "II*\x00"sv) || starts(b, "MM\x00*"sv); }},
    {"image/bmp", bmp},
    {"image/vnd.microsoft.icon",
     [](Bytes b) { return starts(b, "\x00\x00\x01\x00"sv) && b.size() >= 6 && (b[4] | b[5]); }},
    {"image/x-win-cursor",
     [](Bytes b) { return starts(b, "\x00\x00\x02\x00"sv) && b.size() >= 6 && (b[4] | b[5]); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS\x00\x01"sv); }},
    {"image/avif", [](Bytes b) { return ftyp(b, {"avif", "avis"}); }},
    {"image/heif", [](Bytes b) { return ftyp(b, {"mif1", "msf1"}); }},
    {"image/heic", [](Bytes b) { return ftyp(b, {"heic", "heix", "hevc", "hevx"}); }},
    {"image/jxl",
     [](Bytes b) {
       return starts(b, "\xFF\x0A"sv) || starts(b, "\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A"sv);
     }},
    {"image/jp2", [](Bytes b) { return starts(b, "\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A"sv); }},
    {"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"sv); }},
    {"image/vnd.djvu", djvu},
    {"image/x-exr", [](Bytes b) { return starts(b, "\x76\x2F\x31\x01"sv); }},
    {"image/vnd.radiance", radiance},
    // audio (before video: M4A shares the "ftyp" box with MP4)
    {"audio/mp4", [](Bytes b) { return ftyp(b, {"M4A ", "M4B ", "M4P "}); }},
    {"audio/midi", [](Bytes b) { return starts(b, "MThd\x00\x00\x00\x06"sv); }},
    {"audio/mpeg", [](Bytes b) { return id3(b) || mp3_frame(b); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS\x00"sv) && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS\x00"sv); }},
    {"audio/x-flac", flac},
    {"audio/x-wav", [](Bytes b) { return riff(b, "WAVE"); }},
    {"audio/amr", amr},
    {"audio/x-aiff", [](Bytes b) { return iff(b, "AIFF"); }},
    {"audio/aac",
     [](Bytes b) { return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xF1 || b[1] == 0xF9); }},
    {"audio/x-dsf", [](Bytes b) { return starts(b, "DSD \x1C\x00\x00\x00"sv); }},
    // video
    {"video/x-m4v", [](Bytes b) { return ftyp(b, {"M4V ", "M4VH", "M4VP"}); }},
    {"video/quicktime",
     [](Bytes b) { return ftyp(b, {"qt  "}); }},
    {"video/3gpp", [](Bytes b) { return ftyp(b, {"3gp"}); }},
    {"video/mp4",
     [](Bytes b) {
       return ftyp(b, {"isom", "iso2", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "dash",
                       "mmp4", "MSNV", "NDAS", "F4V ", "f4v "});
     }},
    {"video/webm", webm},
    {"video/x-matroska", matroska},
    {"video/x-msvideo", [](Bytes b) { return riff(b, "AVI "); }},
    {"video/x-ms-asf", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv); }},
    {"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    {"video/mpeg",
     [](Bytes b) { return starts(b, "\x00\x00\x01\xBA"sv) || starts(b, "\x00\x00\x01\xB3"sv); }},
    // fonts
    {"application/font-woff", [](Bytes b) { return woff(b, "wOFF", 44); }},
    {"application/font-woff2", [](Bytes b) { return woff(b, "wOF2", 48); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "\x00\x01\x00\x00\x00"sv); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "OTTO\x00"sv); }},
    {"font/collection", [](Bytes b) { return starts(b, "ttcf\x00"sv) && b.size() > 5 && (b[5] == 1 || b[5] == 2); }},
    {"application/vnd.ms-fontobject",
     [](Bytes b) {
       return at(b, 34, "LP") && (at(b, 8, "\x00\x00\x01\x00"sv) || at(b, 8, "\x01\x00\x02\x00"sv) ||
                                  at(b, 8, "\x02\x00\x02\x00"sv));
     }},
    // documents
    {"application/pdf", pdf},
    {"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    {"application/postscript", [](Bytes b) { return starts(b, "%!PS"); }},
    {"application/epub+zip", [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return zip_member(b, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return zip_member(b, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return zip_member(b, "ppt/"); }},
    {"application/x-ole-storage",
     [](Bytes b) { return starts(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv); }},
    // archives
    {"application/zip",
     [](Bytes b) {
       return starts(b, "PK\x03\x04"sv) || starts(b, "PK\x05\x06"sv) || starts(b, "PK\x07\x08"sv);
     }},
    {"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B"sv); }},
    {"application/x-bzip2", bzip2},
    {"application/x-xz", [](Bytes b) { return starts(b, "\xFD" "7zXZ\x00"sv); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"sv); }},
    {"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07"sv); }},
    {"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"sv); }},
    {"application/x-lz4", [](Bytes b) { return starts(b, "\x04\x22\x4D\x18"sv); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP\x01"); }},
    {"application/x-compress",
     [](Bytes b) { return starts(b, "\x1F\x9D"sv) || starts(b, "\x1F\xA0"sv); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF\x00\x00\x00\x00"sv); }},
    {"application/x-tar", tar},
    {"application/x-iso9660-image", iso9660},
    // text kinds
    {"text/html", html},
    {"text/xml", xml},
    {"text/x-shellscript", shell},
};

struct ExtensionType {
  std::string_view extension;
  std::string_view mime;
};

constexpr ExtensionType kExtensions[] = {
    {"css", "text/css"},          {"less", "text/css"},
    {"sass", "text/css"},         {"styl", "text/css"},
    {"csv", "text/csv"},          {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"json", "application/json"}, {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},         {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},   {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
};

constexpr std::string_view kDefaultType = "text/html";

}  // namespace

std::string_view mime_type_for(std::span<const std::uint8_t> bytes, std::string_view request_path) {
  if (!request_path.ends_with(".svg")) {
    for (const Signature& signature : kSignatures) {
      if (signature.match(bytes)) {
        if (signature.mime == "text/plain") break;
        return signature.mime;
      }
    }
  }
  const std::size_t dot = request_path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
  for (const ExtensionType& entry : kExtensions) {
    if (entry.extension == extension) return entry.mime;
  }
  return kDefaultType;
}

}  // namespace deskview
