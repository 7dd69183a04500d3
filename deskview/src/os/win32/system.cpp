/*
 * Process-level queries: a fresh GUID from COM's generator copied field by field into Guid, the
 * executable's full path, and the command line split into arguments. Every string result is
 * converted to UTF-8.
 */
#include "deskview/os/system.h"

#include "win32_support.h"

// After <windows.h>, which they need.
#include <objbase.h>
#include <shellapi.h>

namespace deskview::os {

Result<Guid> new_guid() {
  GUID made{};
  const HRESULT result = ::CoCreateGuid(&made);
  if (FAILED(result)) return make_error(win32::error_text(static_cast<DWORD>(result)));
  Guid guid;
  guid.data1 = made.Data1;
  guid.data2 = made.Data2;
  guid.data3 = made.Data3;
  for (std::size_t i = 0; i < 8; ++i) guid.data4[i] = made.Data4[i];
  return guid;
}

Result<std::string> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return make_error(win32::last_error_text());
    // A path that filled the whole buffer may have been cut short.
    if (length < path.size()) {
      path.resize(length);
      return win32::utf8(path);
    }
    if (path.size() >= 32768) return make_error(win32::error_text(ERROR_INSUFFICIENT_BUFFER));
    // The buffer doubles from MAX_PATH (260) through 520, 1040 and so on up to 33280. If 33280 is
    // filled as well, the call gives up with the insufficient-buffer error.
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> program_arguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // If the command line cannot be split, the result is an empty list rather than an error.
  if (words == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::utf8(words[i]));
  ::LocalFree(words);
  return args;
}

}  // namespace deskview::os
