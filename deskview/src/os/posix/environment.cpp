/*
 * Reads an environment variable. An unset name gives nullopt, and bytes that are not valid UTF-8
 * come back as U+FFFD replacements.
 */
#include "deskview/os/environment.h"

#include <cstdlib>

#include "deskview/utf8.h"

namespace deskview::os {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return to_valid_utf8(value);
}

}  // namespace deskview::os
