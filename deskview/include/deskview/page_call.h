#pragma once
// A page call as it leaves the engine: the bridge sends one JSON text
//   {"id": <integer>, "command": <string>, "args": <any JSON value>}
// and the backend hands the decoded call to the framework. Every byte of it is the page's
// choice: a frame of any origin can call the engine binding directly with any text. Decoding
// therefore checks the types, bounds the size and the nesting before the text is parsed (so no
// step that follows recurses deeper than the bound) and never throws.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace deskview {

struct PageCall {
  std::int64_t id = 0;
  std::string command;
  nlohmann::json args;  // null when the page gave none
};

// A call that cannot be decoded. `id` is set when the text still names the call it belongs to,
// so that the page's promise can be rejected with `text` rather than left waiting.
struct PageCallError {
  std::optional<std::int64_t> id;
  std::string text;
};

// The largest call text, in bytes. Page commands carry short records; a call this large is a
// fault or an attack and is refused before it is parsed.
inline constexpr std::size_t kMaxPageCallBytes = 1 << 20;
// The deepest nesting of arrays and objects in the whole call text (the call record itself is
// level 1, so arguments may nest 31 levels).
inline constexpr std::size_t kMaxPageCallDepth = 32;

std::expected<PageCall, PageCallError> decode_page_call(std::string_view text);

}  // namespace deskview
