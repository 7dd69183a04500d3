#pragma once
// Errors of framework operations. Every operation that can fail answers Result<T>; the error's
// display text is what programs pass on to pages and diagnostics unchanged.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace deskview {

struct Error {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
  // An error is its text: it compares equal to that text and prints as it.
  friend bool operator==(const Error& error, std::string_view text) { return error.message == text; }
  friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Writes `line` and a line break to standard error and ends the process at once by abnormal
// termination: no clean-up runs and no exit code is chosen.
[[noreturn]] void fatal(std::string_view line);

}  // namespace deskview
