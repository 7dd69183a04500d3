#include "cdp_cbor.h"

#include <bit>
#include <cstring>
#include <limits>

#include "deskview/base64.h"
#include "deskview/utf8.h"
#include "fulfil_message.h"

namespace deskview::chromium::cbor {
namespace {

constexpr std::uint8_t kMajorUnsigned = 0, kMajorNegative = 1, kMajorBytes = 2, kMajorText = 3, kMajorArray = 4,
                       kMajorMap = 5, kMajorTag = 6;
constexpr char kIndefiniteMap = '\xbf', kIndefiniteArray = '\x9f', kStop = '\xff';
constexpr std::uint8_t kTagEnvelope = 24, kTagBase64 = 22;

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

void append_double(std::string& out, double value) {
  out += '\xfb';
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(bits >> shift);
}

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

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }

  std::optional<json> value(int depth = 0) {
    if (depth > 200 || pos_ >= bytes_.size()) return std::nullopt;
    const auto initial = static_cast<std::uint8_t>(bytes_[pos_]);
    const std::uint8_t major = initial >> 5;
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
  std::optional<std::uint64_t> fixed(std::size_t size) {
    if (bytes_.size() - pos_ < size) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes_[pos_ + i]);
    pos_ += size;
    return n;
  }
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

void append_text(std::string& out, std::string_view text) {
  append_head(out, kMajorText, text.size());
  out.append(text);
}

void append_int(std::string& out, std::int64_t value) {
  if (value >= 0)
    append_head(out, kMajorUnsigned, static_cast<std::uint64_t>(value));
  else
    append_head(out, kMajorNegative, static_cast<std::uint64_t>(-1 - value));
}

void append_binary_head(std::string& out, std::size_t size) {
  append_head(out, kMajorTag, kTagBase64);
  append_head(out, kMajorBytes, size);
}

void append_binary(std::string& out, const std::uint8_t* data, std::size_t size) {
  append_binary_head(out, size);
  out.append(reinterpret_cast<const char*>(data), size);
}

std::size_t open_envelope(std::string& out) {
  std::size_t opened = out.size();
  out += "\xd8\x18\x5a";
  out.append(4, '\0');
  return opened;
}

void close_envelope(std::string& out, std::size_t opened, std::size_t following) {
  const std::size_t size = out.size() - opened - kEnvelopeHeader + following;
  for (int i = 0; i < 4; ++i) out[opened + 3 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
}

void open_map(std::string& out) { out += kIndefiniteMap; }
void open_array(std::string& out) { out += kIndefiniteArray; }
void close_container(std::string& out) { out += kStop; }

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

std::optional<std::size_t> message_length(std::string_view bytes) {
  const char header[] = "\xd8\x18\x5a";
  for (std::size_t i = 0; i < 3 && i < bytes.size(); ++i)
    if (bytes[i] != header[i]) return std::nullopt;
  if (bytes.size() < kEnvelopeHeader) return 0;
  std::size_t size = 0;
  for (std::size_t i = 3; i < kEnvelopeHeader; ++i) size = (size << 8) | static_cast<std::uint8_t>(bytes[i]);
  const std::size_t total = kEnvelopeHeader + size;
  return bytes.size() >= total ? total : 0;
}

std::optional<json> decode(std::string_view bytes) {
  Reader reader(bytes);
  auto value = reader.value();
  if (!value || !reader.done()) return std::nullopt;
  return value;
}

}  // namespace deskview::chromium::cbor
