#include "deskview/os/paths.h"

#include <vector>

#include "path_parts.h"
#include "win32_support.h"

// After <windows.h>, which it needs.
#include <shlobj.h>

namespace deskview::os {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The same contract as on every other system: an absolute drive path only, "." and ".." resolved
// within the drive, so that a path the programs check is the path they then open.
Result<std::filesystem::path> host_path_of(std::string_view windows_path) {
  if (windows_path.size() < 3 || !is_ascii_letter(windows_path[0]) || windows_path[1] != ':' ||
      !is_path_separator(windows_path[2]) || windows_path.find('\0') != std::string_view::npos)
    return make_error(win32::error_text(ERROR_INVALID_NAME));

  const std::vector<std::string_view> parts = resolved_path_names(windows_path.substr(3));
  char drive = windows_path[0];
  if (drive >= 'a') drive = static_cast<char>(drive - 'a' + 'A');
  std::wstring text{static_cast<wchar_t>(drive), L':', L'\\'};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += L'\\';
    text += win32::wide(parts[i]);
  }
  return std::filesystem::path(text);
}

Result<std::string> windows_path_of(const std::filesystem::path& host_path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(host_path, ignored);
  if (absolute.empty()) absolute = host_path;
  std::wstring text = absolute.lexically_normal().wstring();
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  // A folder's text carries no closing separator, except the drive root's own.
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  return win32::utf8(text);
}

Result<std::string> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::local_app_data: {
      PWSTR path = nullptr;
      const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
      if (FAILED(result)) {
        ::CoTaskMemFree(path);
        return make_error(win32::error_text(static_cast<DWORD>(result)));
      }
      std::string text = win32::utf8(path);
      ::CoTaskMemFree(path);
      return text;
    }
  }
  return make_error(win32::error_text(ERROR_INVALID_PARAMETER));
}

}  // namespace deskview::os
