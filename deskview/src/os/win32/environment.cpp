/*
 * Reads one environment variable through GetEnvironmentVariableW into a buffer that grows until
 * the value fits. An absent variable, or a name holding a zero character, gives nullopt.
 */
#include "deskview/os/environment.h"

#include "win32_support.h"

namespace deskview::os {

std::optional<std::string> environment_variable(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring wide_name = win32::wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: the length needed, counting the terminating zero.
    if (length >= value.size()) {
      // For example, a 100-character value first returns 101 against the 64-slot buffer; after
      // resizing to 101, the call returns 100.
      value.resize(length);
      continue;
    }
    value.resize(length);
    return win32::utf8(value);
  }
}

}  // namespace deskview::os
