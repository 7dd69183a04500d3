/*
 * Encodes and decodes the engine's binary DevTools messages (CBOR) and cuts oversized ones down
 * while they stream in. The writers append heads and values to a std::string; an envelope is
 * opened with a placeholder length that close_envelope fills in once its content is known,
 * including bytes the caller sends separately. Reader turns one complete item into a json value
 * and rejects anything malformed, while announced_length and message_length read the envelope
 * header to find where a message ends. MessageSkimmer walks a message head by head as bytes arrive
 * and rewrites the lengths of what it shortens, so its result still decodes.
 */
#include "cdp_cbor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "deskview/base64.h"
#include "deskview/utf8.h"
#include "fulfil_message.h"

namespace deskview::chromium::cbor {
namespace {

// CBOR major types, the top three bits of an item's first byte; major 7 (simple values and floats)
// is matched on its whole first byte instead.
constexpr std::uint8_t kMajorUnsigned = 0, kMajorNegative = 1, kMajorBytes = 2, kMajorText = 3, kMajorArray = 4,
                       kMajorMap = 5, kMajorTag = 6;
constexpr char kIndefiniteMap = '\xbf', kIndefiniteArray = '\x9f', kStop = '\xff';
constexpr std::uint8_t kTagEnvelope = 24, kTagBase64 = 22;

// Writes the shortest head for the major type and n: an n below 24 sits in the first byte,
// otherwise low bits 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. Example: major 3 with n =
// 300 gives 0x79, 0x01, 0x2C.
void append_head(std::string& out, std::uint8_t major, std::uint64_t n) {
  const auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xFF) {
    out += static_cast<char>(m | 24);
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m | 25);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else if (n <= 0xFFFFFFFF) {
    out += static_cast<char>(m | 26);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  } else {
    out += static_cast<char>(m | 27);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
}

// A double as 0xfb followed by its IEEE bits, most significant byte first, which is how Reader
// reads case 0xFB.
void append_double(std::string& out, double value) {
  out += '\xfb';
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(bits >> shift);
}

// A high surrogate followed by a low one forms one code point, any other surrogate becomes U+FFFD,
// and an odd last byte is ignored. Example: the units D83D and DE00 give 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, written as four bytes.
void append_utf8_of_utf16le(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t c = static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      std::uint32_t low = static_cast<std::uint8_t>(bytes[i + 2]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 3])) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// Reads one item from a view, advancing pos_; every failure answers nullopt, after which pos_
// means nothing.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }

  // Recursion is bounded at 200 levels of nesting, so depth does not grow with the input.
  std::optional<json> value(int depth = 0) {
    if (depth > 200 || pos_ >= bytes_.size()) return std::nullopt;
    const auto initial = static_cast<std::uint8_t>(bytes_[pos_]);
    const std::uint8_t major = initial >> 5;
    // Indefinite maps and arrays run until a stop byte, and running out of bytes first is
    // malformed. Keys must be texts; a repeated key keeps its last value.
    if (initial == static_cast<std::uint8_t>(kIndefiniteMap)) {
      ++pos_;
      json object = json::object();
      while (pos_ < bytes_.size() && bytes_[pos_] != kStop) {
        auto key = value(depth + 1);
        if (!key || !key->is_string()) return std::nullopt;
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        object[key->get<std::string>()] = std::move(*item);
      }
      if (pos_ >= bytes_.size()) return std::nullopt;
      ++pos_;
      return object;
    }
    if (initial == static_cast<std::uint8_t>(kIndefiniteArray)) {
      ++pos_;
      json array = json::array();
      while (pos_ < bytes_.size() && bytes_[pos_] != kStop) {
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      if (pos_ >= bytes_.size()) return std::nullopt;
      ++pos_;
      return array;
    }
    // Simple values and doubles are matched before head() is read; 0xF7 reads as null, like 0xF6.
    switch (initial) {
      case 0xF4: ++pos_; return json(false);
      case 0xF5: ++pos_; return json(true);
      case 0xF6: case 0xF7: ++pos_; return json(nullptr);
      case 0xFB: {
        ++pos_;
        auto bits = fixed(8);
        if (!bits) return std::nullopt;
        return json(std::bit_cast<double>(*bits));
      }
      default: break;
    }
    auto n = head();
    if (!n) return std::nullopt;
    switch (major) {
      case kMajorUnsigned:
        return json(*n);
      case kMajorNegative:
        // A negative item holds n for the value -1 - n; an n above the int64 maximum has no int64
        // value and is rejected.
        if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return json(-1 - static_cast<std::int64_t>(*n));
      case kMajorText: {
        // JSON values hold UTF-8 only: writing out any other text would throw later.
        auto text = take(*n);
        if (!text || !is_valid_utf8(*text)) return std::nullopt;
        return json(std::string(*text));
      }
      case kMajorBytes: {  // untagged: a UTF-16LE text
        auto raw = take(*n);
        if (!raw) return std::nullopt;
        std::string text;
        append_utf8_of_utf16le(text, *raw);
        return json(std::move(text));
      }
      case kMajorTag: {
        // Tags 24 and 22 must wrap a definite byte string: 22 turns its bytes into base64 text,
        // while 24 decodes them as one nested item that must fill them exactly.
        if (*n == kTagEnvelope || *n == kTagBase64) {
          if (pos_ >= bytes_.size() || (static_cast<std::uint8_t>(bytes_[pos_]) >> 5) != kMajorBytes) return std::nullopt;
          auto size = head();
          if (!size) return std::nullopt;
          auto inner = take(*size);
          if (!inner) return std::nullopt;
          if (*n == kTagBase64) {
            std::string text(base64_size(inner->size()), '\0');
            base64_encode_to(reinterpret_cast<const std::uint8_t*>(inner->data()), inner->size(), text.data());
            return json(std::move(text));
          }
          Reader nested(*inner);
          auto content = nested.value(depth + 1);
          if (!content || !nested.done()) return std::nullopt;
          return content;
        }
        return value(depth + 1);  // other tags carry nothing this side needs
      }
      // Definite containers read exactly n items; a count larger than the bytes can hold fails
      // when an item runs out.
      case kMajorArray: {
        json array = json::array();
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          array.push_back(std::move(*item));
        }
        return array;
      }
      case kMajorMap: {
        json object = json::object();
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto key = value(depth + 1);
          if (!key || !key->is_string()) return std::nullopt;
          auto item = value(depth + 1);
          if (!item) return std::nullopt;
          object[key->get<std::string>()] = std::move(*item);
        }
        return object;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  // Reads size bytes as a big-endian number; fails without moving when fewer remain.
  std::optional<std::uint64_t> fixed(std::size_t size) {
    if (bytes_.size() - pos_ < size) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
    pos_ += size;
    return n;
  }
  // The caller has checked that a byte exists at pos_. Low bits 28 to 31 are rejected, so
  // indefinite texts and byte strings never decode.
  std::optional<std::uint64_t> head() {
    const std::uint8_t low = static_cast<std::uint8_t>(bytes_[pos_]) & 31;
    ++pos_;
    if (low < 24) return low;
    if (low == 24) return fixed(1);
    if (low == 25) return fixed(2);
    if (low == 26) return fixed(4);
    if (low == 27) return fixed(8);
    return std::nullopt;
  }
  // A view into the input, not a copy; fails without moving when fewer than size bytes remain.
  std::optional<std::string_view> take(std::uint64_t size) {
    if (bytes_.size() - pos_ < size) return std::nullopt;
    auto part = bytes_.substr(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return part;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// The text's bytes are written as given and are not checked as UTF-8.
void append_text(std::string& out, std::string_view text) {
  append_head(out, kMajorText, text.size());
  out.append(text);
}

// Example: -5 goes as major 1 with n = 4, the single byte 0x24. For the int64 minimum, -1 - value
// is the int64 maximum, so the subtraction does not overflow.
void append_int(std::string& out, std::int64_t value) {
  if (value >= 0)
    append_head(out, kMajorUnsigned, static_cast<std::uint64_t>(value));
  else
    append_head(out, kMajorNegative, static_cast<std::uint64_t>(-1 - value));
}

// Tag 22 and then a byte-string head, which decode reads back as base64 text.
void append_binary_head(std::string& out, std::size_t size) {
  append_head(out, kMajorTag, kTagBase64);
  append_head(out, kMajorBytes, size);
}

void append_binary(std::string& out, const std::uint8_t* data, std::size_t size) {
  append_binary_head(out, size);
  out.append(reinterpret_cast<const char*>(data), size);
}

// The header plus four zero bytes where the length goes, kEnvelopeHeader bytes in all; the
// returned offset is what close_envelope needs.
std::size_t open_envelope(std::string& out) {
  std::size_t opened = out.size();
  out += "\xd8\x18\x5a";
  out.append(4, '\0');
  return opened;
}

// The length counts everything after the header. Example: opened at 0, out holding 20 bytes and
// following 100 give 20 - 0 - 7 + 100 = 113, written big-endian into bytes 3 to 6.
void close_envelope(std::string& out, std::size_t opened, std::size_t following) {
  const std::size_t size = out.size() - opened - kEnvelopeHeader + following;
  for (int i = 0; i < 4; ++i) out[opened + 3 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
}

void open_map(std::string& out) { out += kIndefiniteMap; }
void open_array(std::string& out) { out += kIndefiniteArray; }
void close_container(std::string& out) { out += kStop; }

// Every object, nested ones too, gets its own envelope, but arrays do not. Null and any other type
// become 0xf6, which decode reads as null.
void append_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      auto opened = open_envelope(out);
      open_map(out);
      for (const auto& [key, item] : value.items()) {
        append_text(out, key);
        append_value(out, item);
      }
      close_container(out);
      close_envelope(out, opened);
      return;
    }
    case json::value_t::array:
      open_array(out);
      for (const auto& item : value) append_value(out, item);
      close_container(out);
      return;
    case json::value_t::string:
      append_text(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? '\xf5' : '\xf4';
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // The engine takes 32-bit integers; larger ones go as doubles, as JSON numbers would.
      const auto as_double = value.get<double>();
      // Example: 3000000000 lies above the int32 maximum and goes as a double; -7 goes as the
      // one-byte integer 0x26.
      if (as_double >= std::numeric_limits<std::int32_t>::min() && as_double <= std::numeric_limits<std::int32_t>::max())
        append_int(out, value.get<std::int64_t>());
      else
        append_double(out, as_double);
      return;
    }
    case json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case json::value_t::binary: {
      const auto& bytes = value.get_binary();
      append_binary(out, bytes.data(), bytes.size());
      return;
    }
    default:
      out += '\xf6';
      return;
  }
}

// Only the header bytes present are compared, so an empty or short matching prefix answers 0 until
// all seven are there. Example: a length field of 100 announces 107.
std::optional<std::size_t> announced_length(std::string_view bytes) {
  const char header[] = "\xd8\x18\x5a";
  for (std::size_t i = 0; i < 3 && i < bytes.size(); ++i)
    if (bytes[i] != header[i]) return std::nullopt;
  if (bytes.size() < kEnvelopeHeader) return 0;
  std::size_t size = 0;
  for (std::size_t i = 3; i < kEnvelopeHeader; ++i) size = (size << 8) | static_cast<std::uint8_t>(bytes[i]);
  return kEnvelopeHeader + size;
}

// Also 0 while the header is whole but the announced bytes have not all arrived.
std::optional<std::size_t> message_length(std::string_view bytes) {
  const auto total = announced_length(bytes);
  if (!total) return std::nullopt;
  return bytes.size() >= *total ? *total : 0;
}

namespace {

// The bytes of an item's head as its first byte tells; 0 for a head this form never has.
std::size_t head_size(std::uint8_t initial) {
  // A float's payload counts as head here: 0xFB gives 9, so the skimmer keeps a double as one
  // head. Low 31 passes only for an indefinite array or map and for the stop byte; indefinite
  // strings and the reserved values 28 to 30 give 0.
  const std::uint8_t major = initial >> 5, low = initial & 31;
  if (low < 24) return 1;
  if (low <= 27) return 1 + (std::size_t{1} << (low - 24));  // 2, 3, 5, 9
  if (low == 31 && (major == kMajorArray || major == kMajorMap || major == 7)) return 1;
  return 0;
}

// head must hold exactly head_size bytes; the ones after the first are read big-endian.
std::uint64_t head_value(std::string_view head) {
  const std::uint8_t low = static_cast<std::uint8_t>(head[0]) & 31;
  if (low < 24) return low;
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < head.size(); ++i) n = (n << 8) | static_cast<std::uint8_t>(head[i]);
  return n;
}

void write_length(std::string& out, std::size_t at, std::size_t size) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
}

}  // namespace

// remaining_ counts the message's bytes still to come and starts at total; every envelope end and
// bound is measured against it.
MessageSkimmer::MessageSkimmer(std::size_t total, std::size_t limit, std::size_t text_limit)
    : total_(total), remaining_(total), limit_(limit), text_limit_(text_limit) {}

// Bytes go to one of three places: when broken_, they are counted and discarded; while a string
// body is pending, they are copied into kept_ or dropped; otherwise they grow head_ until
// head_size says it is whole, and token() acts on it. It never takes past the message's end, so
// the caller learns where the next message begins.
std::size_t MessageSkimmer::take(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && remaining_ > 0) {
    const std::size_t available = std::min(bytes.size() - used, remaining_);
    if (broken_) {
      used += available;
      remaining_ -= available;
      continue;
    }
    if (copy_ > 0 || drop_ > 0) {
      std::size_t n;
      if (copy_ > 0) {
        n = std::min(copy_, available);
        kept_.append(bytes.substr(used, n));
        copy_ -= n;
      } else {
        n = std::min(drop_, available);
        drop_ -= n;
      }
      used += n;
      remaining_ -= n;
      if (copy_ == 0 && drop_ == 0) {
        finish_string();
        close_envelopes();
      }
      continue;
    }
    head_ += bytes[used];
    ++used;
    --remaining_;
    const std::size_t size = head_size(static_cast<std::uint8_t>(head_[0]));
    if (size == 0) {
      broken_ = true;
      continue;
    }
    if (head_.size() < size) continue;
    token();
    head_.clear();
    // Envelopes are closed only between items, never while a string body is still pending.
    if (!broken_ && copy_ == 0 && drop_ == 0) close_envelopes();
  }
  // Reaching the end with an open envelope, half a head, a pending string or a tag still waiting
  // for its byte string means the bytes were no well-formed message.
  if (remaining_ == 0 && (!envelopes_.empty() || !head_.empty() || copy_ > 0 || drop_ > 0 || tag_ != 0)) broken_ = true;
  return used;
}

// A tag 22 or 24 is kept and remembered, and the next head must be a byte string: under 22 it
// starts a binary string, under 24 it opens an envelope. That envelope's head is rewritten with a
// four-byte length to fill in on close, and its end is recorded as the remaining_ count at which
// its content is through.
void MessageSkimmer::token() {
  const auto initial = static_cast<std::uint8_t>(head_[0]);
  const std::uint8_t major = initial >> 5;
  const std::uint64_t n = head_value(head_);
  if (tag_ != 0) {
    const auto tag = tag_;
    tag_ = 0;
    if (major != kMajorBytes) {
      broken_ = true;
      return;
    }
    if (tag == kTagBase64) return start_string(n, Kind::binary);
    // A byte string may not claim more than its enclosing envelope has left, which is remaining_ -
    // bound().
    if (n > remaining_ - bound()) {
      broken_ = true;
      return;
    }
    kept_ += static_cast<char>(kMajorBytes << 5 | 26);
    envelopes_.push_back({kept_.size(), kept_.size() + 4, remaining_ - static_cast<std::size_t>(n)});
    kept_.append(4, '\0');
    return;
  }
  if (major == kMajorTag && (n == kTagEnvelope || n == kTagBase64)) {
    kept_ += head_;
    tag_ = n;
    return;
  }
  if (major == kMajorText) return start_string(n, Kind::utf8);
  if (major == kMajorBytes) return start_string(n, Kind::utf16);
  kept_ += head_;
}

// Example: with text_limit_ 100, a UTF-8 text of 1000 bytes keeps 103 and drops 897 behind a new
// five-byte head. finish_string then trims a split character and writes the real length.
void MessageSkimmer::start_string(std::uint64_t size, Kind kind) {
  if (size > remaining_ - bound()) {
    broken_ = true;
    return;
  }
  const auto n = static_cast<std::size_t>(size);
  // A shortened text keeps a few bytes more than its limit, so that it is still longer than the
  // limit once cut back to whole characters.
  std::size_t keep = n;
  if (kind == Kind::utf8) keep = std::min(n, text_limit_ + 3);
  if (kind == Kind::utf16) keep = std::min(n, 2 * text_limit_ + 2);
  // Nothing of a string of any kind is kept when kept_ plus 9 plus its kept bytes would pass
  // limit_; left_out_ records it.
  if (kept_.size() + 9 + keep > limit_) {
    keep = 0;
    left_out_ = true;
  }
  // A string kept whole, an empty one included, keeps its original head.
  if (keep == n) {
    kept_ += head_;
    copy_ = n;
    return;
  }
  if (kind != Kind::binary) cut_ = true;
  shortened_at_ = kept_.size();
  shortened_kind_ = kind;
  // A four-byte length is written here and filled in by finish_string once the kept bytes are
  // known; a binary string keeps its tag 22 in front.
  kept_ += static_cast<char>((kind == Kind::utf8 ? kMajorText : kMajorBytes) << 5 | 26);
  kept_.append(4, '\0');
  copy_ = keep;
  drop_ = n - keep;
  if (copy_ == 0 && drop_ == 0) finish_string();
}

// Acts only on a shortened string. A UTF-8 text loses the trailing bytes of a character cut in the
// middle, and then the kept length is written into its head. UTF-16 texts are not trimmed here;
// decoding turns a lone high surrogate at the end into U+FFFD.
void MessageSkimmer::finish_string() {
  if (!shortened_at_) return;
  const std::size_t from = *shortened_at_ + 5;
  shortened_at_.reset();
  if (shortened_kind_ == Kind::utf8) {
    // Back to the start of the last character, which stays only when it is whole.
    std::size_t last = kept_.size();
    while (last > from && kept_.size() - last < 4) {
      --last;
      if ((static_cast<std::uint8_t>(kept_[last]) & 0xC0) != 0x80) break;
    }
    // Example: a text ending with the lead byte of a three-byte character and one continuation
    // byte stops last on the lead; since 2 < 3, both bytes are removed.
    if (last < kept_.size()) {
      const auto lead = static_cast<std::uint8_t>(kept_[last]);
      const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (kept_.size() - last < length) kept_.resize(last);
    }
  }
  write_length(kept_, from - 4, kept_.size() - from);
}

// Pops every envelope whose end has been reached, innermost first, writing the length of its kept
// content. An envelope whose end fell inside an item breaks the message.
void MessageSkimmer::close_envelopes() {
  while (!envelopes_.empty() && remaining_ <= envelopes_.back().ends_at) {
    if (remaining_ < envelopes_.back().ends_at) {
      broken_ = true;  // an item ran past the end of its envelope
      return;
    }
    write_length(kept_, envelopes_.back().length_at, kept_.size() - envelopes_.back().content_from);
    envelopes_.pop_back();
  }
}

// Consumes the skimmer; nullopt unless every byte was taken and all of it was well formed.
std::optional<std::string> MessageSkimmer::result() && {
  if (broken_ || remaining_ != 0) return std::nullopt;
  return std::move(kept_);
}

// A value followed by extra bytes is as malformed as one cut short.
std::optional<json> decode(std::string_view bytes) {
  Reader reader(bytes);
  auto value = reader.value();
  if (!value || !reader.done()) return std::nullopt;
  return value;
}

}  // namespace deskview::chromium::cbor
