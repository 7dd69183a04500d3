#include "deskview/os/environment.h"

#include <cstdlib>

#include <unicode/utf8.h>

namespace deskview::os {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view bytes(value);
  std::string text;
  text.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      text += "\xEF\xBF\xBD";
    else
      text.append(bytes.substr(start, i - start));
  }
  return text;
}

}  // namespace deskview::os
