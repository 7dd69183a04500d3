#include "deskview/page_call.h"

#include <charconv>

#include "texts.h"

namespace deskview {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The id of a text that begins the way the bridge writes every call, {"id":<digits>, even when
// the rest cannot be read: the page can then still be told why its call failed.
std::optional<std::int64_t> leading_id(std::string_view text) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  auto take = [&](std::string_view word) {
    skip();
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skip();
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), id);
  if (error != std::errc() || end == text.data() + i || id < 0) return std::nullopt;
  i = static_cast<std::size_t>(end - text.data());
  skip();
  if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
  return id;
}

// The deepest nesting of arrays and objects, counted without parsing (brackets inside strings
// do not count); stops counting once past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// What the page is told of a text the parser refused: a string escape that names half of a
// surrogate pair is what a script's text cut inside a character becomes; anything else is named
// by the byte where reading stopped.
std::string why_not_json(std::string_view text, const nlohmann::json::parse_error& error) {
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return std::string(texts::kPageCallEmpty);
  if (std::string_view(error.what()).find("surrogate") != std::string_view::npos)
    return std::string(texts::kPageCallLoneSurrogate);
  return texts::page_call_not_json(error.byte);
}

}  // namespace

std::expected<PageCall, PageCallError> decode_page_call(std::string_view text) {
  const auto id = leading_id(text);
  if (text.size() > kMaxPageCallBytes) return std::unexpected(PageCallError{id, texts::page_call_too_large(kMaxPageCallBytes)});
  if (nesting_depth(text, kMaxPageCallDepth) > kMaxPageCallDepth)
    return std::unexpected(PageCallError{id, texts::page_call_too_deep(kMaxPageCallDepth)});
  nlohmann::json call;
  try {
    call = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(PageCallError{id, why_not_json(text, error)});
  } catch (const nlohmann::json::out_of_range&) {
    // A number past what a double holds: no script's JSON.stringify writes one.
    return std::unexpected(PageCallError{id, std::string(texts::kPageCallNumberOutOfRange)});
  }
  if (!call.is_object()) return std::unexpected(PageCallError{std::nullopt, std::string(texts::kPageCallNotRecord)});
  auto found_id = call.find("id");
  if (found_id == call.end() || !found_id->is_number_integer() || found_id->get<std::int64_t>() < 0)
    return std::unexpected(PageCallError{std::nullopt, std::string(texts::kPageCallNotRecord)});
  PageCall decoded;
  decoded.id = found_id->get<std::int64_t>();
  auto command = call.find("command");
  if (command == call.end() || !command->is_string())
    return std::unexpected(PageCallError{decoded.id, std::string(texts::kPageCallCommandNotText)});
  decoded.command = command->get<std::string>();
  if (auto args = call.find("args"); args != call.end()) decoded.args = std::move(*args);
  return decoded;
}

}  // namespace deskview
