// MIME types of served files: a content-signature table first (magic numbers, in order, first
// match wins), then a fixed extension table. The table stores no types, so this runs per request.
#include <array>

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

// ISO base media files: a "ftyp" box whose major brand names the kind.
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
  if (!at(b, 4, "ftyp")) return false;
  for (std::string_view brand : brands) {
    if (at(b, 8, brand)) return true;
  }
  return false;
}

bool riff(Bytes b, std::string_view form) { return starts(b, "RIFF") && at(b, 8, form); }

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
    {"application/vnd.microsoft.portable-executable", [](Bytes b) { return starts(b, "MZ"); }},
    {"application/x-mach-binary",
     [](Bytes b) {
       return starts(b, "\xFE\xED\xFA\xCE"sv) || starts(b, "\xFE\xED\xFA\xCF"sv) ||
              starts(b, "\xCE\xFA\xED\xFE"sv) || starts(b, "\xCF\xFA\xED\xFE"sv);
     }},
    {"application/java-vm", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE"sv); }},
    {"application/wasm", [](Bytes b) { return starts(b, "\x00" "asm"sv); }},
    {"application/vnd.android.dex", [](Bytes b) { return starts(b, "dex\n0"); }},
    {"application/x-llvm", [](Bytes b) { return starts(b, "BC\xC0\xDE"sv); }},
    {"application/vnd.sqlite3", [](Bytes b) { return starts(b, "SQLite format 3\x00"sv); }},
    {"application/vnd.debian.binary-package",
     [](Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }},
    {"application/x-archive", [](Bytes b) { return starts(b, "!<arch>\n"); }},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"sv); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24") && b.size() > 4 && b[4] < 0x10; }},
    {"application/x-shockwave-flash",
     [](Bytes b) {
       return (starts(b, "FWS") || starts(b, "CWS") || starts(b, "ZWS")) && b.size() > 3 && b[3] < 0x40;
     }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    // images
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/gif", [](Bytes b) { return starts(b, "GIF87a") || starts(b, "GIF89a"); }},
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
    {"image/vnd.djvu", [](Bytes b) { return starts(b, "AT&TFORM") && at(b, 12, "DJV"); }},
    {"image/x-exr", [](Bytes b) { return starts(b, "\x76\x2F\x31\x01"sv); }},
    {"image/vnd.radiance", [](Bytes b) { return starts(b, "#?RADIANCE\n"); }},
    // audio (before video: M4A shares the "ftyp" box with MP4)
    {"audio/mp4", [](Bytes b) { return ftyp(b, {"M4A ", "M4B ", "M4P "}); }},
    {"audio/midi", [](Bytes b) { return starts(b, "MThd\x00\x00\x00\x06"sv); }},
    {"audio/mpeg", [](Bytes b) { return (starts(b, "ID3") && b.size() > 3 && b[3] < 0x0A) || mp3_frame(b); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS\x00"sv) && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS\x00"sv); }},
    {"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return riff(b, "WAVE"); }},
    {"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    {"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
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
    {"application/font-woff", [](Bytes b) { return starts(b, "wOFF"); }},
    {"application/font-woff2", [](Bytes b) { return starts(b, "wOF2"); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "\x00\x01\x00\x00\x00"sv); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "OTTO\x00"sv); }},
    {"font/collection", [](Bytes b) { return starts(b, "ttcf\x00"sv) && b.size() > 5 && (b[5] == 1 || b[5] == 2); }},
    {"application/vnd.ms-fontobject",
     [](Bytes b) {
       return at(b, 34, "LP") && (at(b, 8, "\x00\x00\x01\x00"sv) || at(b, 8, "\x01\x00\x02\x00"sv) ||
                                  at(b, 8, "\x02\x00\x02\x00"sv));
     }},
    // documents
    {"application/pdf", [](Bytes b) { return starts(b, "%PDF-"); }},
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
    {"application/x-bzip2", [](Bytes b) { return starts(b, "BZh") && b.size() > 3 && b[3] >= '1' && b[3] <= '9'; }},
    {"application/x-xz", [](Bytes b) { return starts(b, "\xFD" "7zXZ\x00"sv); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"sv); }},
    {"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07"sv); }},
    {"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"sv); }},
    {"application/x-lz4", [](Bytes b) { return starts(b, "\x04\x22\x4D\x18"sv); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP\x01"); }},
    {"application/x-compress",
     [](Bytes b) { return starts(b, "\x1F\x9D"sv) || starts(b, "\x1F\xA0"sv); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF\x00\x00\x00\x00"sv); }},
    {"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    {"application/x-iso9660-image", [](Bytes b) { return at(b, 0x8001, "CD001"); }},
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
