/*
 * Builds the framework's messages in one place, as fixed strings or fmt-formatted functions, so
 * that the argument readers and page-call decoding share the same wording.
 */
#pragma once
// The framework's own texts, as programs and pages see them.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace deskview::texts {

inline std::string command_not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}
inline std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}
// Wraps another message's text after the fixed prefix.
inline std::string setup_failed(std::string_view error) { return fmt::format("Failed to setup app: {}", error); }
inline std::string missing_argument(std::string_view command, std::string_view key) {
  // The key and the command each appear twice: missing_argument("open", "path") gives "invalid
  // args `path` for command `open`: command open missing required key path".
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                     command, key);
}
inline std::string mistyped_argument(std::string_view command, std::string_view key, std::string_view expected) {
  // expected is a phrase that fits after "expected", such as "a string" or "a boolean", as the arg
  // readers pass it.
  return fmt::format("invalid args `{}` for command `{}`: invalid type, expected {}", key, command, expected);
}
inline std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }
inline std::string window_exists(std::string_view label) {
  return fmt::format("a window with the label `{}` already exists", label);
}
inline std::string invalid_label(std::string_view label) {
  // The listed characters are text only; this function checks nothing about the label.
  return fmt::format("invalid window label `{}`: only letters, digits, '-', '/', ':' and '_' are allowed", label);
}
inline std::string tray_exists(std::string_view id) { return fmt::format("a tray icon with the id `{}` already exists", id); }
inline std::string tray_missing(std::string_view id) { return fmt::format("no tray icon with the id `{}`", id); }
inline std::string permission_not_found(std::string_view id) { return fmt::format("Permission {} not found", id); }
inline std::string invalid_url_pattern(std::string_view p) { return fmt::format("Invalid URL pattern {}", p); }
inline constexpr std::string_view kInvalidUrl = "invalid URL";
inline constexpr std::string_view kCallerNotWindow = "the calling webview belongs to no window";
inline constexpr std::string_view kNotificationsNotRegistered = "the notification facility is not registered";
// Page calls that cannot be decoded (see page_call.h).
inline constexpr std::string_view kPageCallLoneSurrogate =
    "invalid page call: the call is not valid JSON (text with a lone UTF-16 surrogate cannot be sent)";
inline std::string page_call_not_json(std::size_t byte) {
  // byte is the position the JSON parser gave in its error.
  return fmt::format("invalid page call: the call is not valid JSON (syntax error at byte {})", byte);
}
inline constexpr std::string_view kPageCallNumberOutOfRange =
    "invalid page call: the call is not valid JSON (a number out of range)";
// Used when the text is empty or holds only spaces, tabs and line breaks.
inline constexpr std::string_view kPageCallEmpty = "invalid page call: the call is not valid JSON (the text is empty)";
inline constexpr std::string_view kPageCallNotRecord = "invalid page call: not a call record with a numeric id";
inline constexpr std::string_view kPageCallCommandNotText = "invalid page call: the command name is not a string";
// The decoder passes kMaxPageCallBytes here, and kMaxPageCallDepth to page_call_too_deep below.
inline std::string page_call_too_large(std::size_t limit) {
  return fmt::format("invalid page call: larger than {} bytes", limit);
}
inline std::string page_call_too_deep(std::size_t limit) {
  return fmt::format("invalid page call: nested deeper than {} levels", limit);
}
// The limit is written as a plain decimal number: 64 gives "(at most 64)".
inline std::string too_many_calls(std::size_t limit) {
  return fmt::format("too many calls of this page are waiting (at most {}): this one was refused", limit);
}
inline constexpr std::string_view kLoopGone = "the event loop is no longer running";

}  // namespace deskview::texts
