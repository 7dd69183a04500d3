/*
 * Reads and writes string values under the current user's registry hive, converting UTF-8 key and
 * value names to UTF-16 at the boundary. hkcu_get_string uses a size-query protocol: `size_bytes`
 * carries the buffer's capacity in and the bytes written or needed out, and `more_data` asks the
 * caller to retry with a larger buffer. hkcu_set_string creates the subkey when it is missing.
 */
#include "deskview/os/registry.h"

#include "win32_support.h"

namespace deskview::os {

// Missing keys, missing values and non-string values all come back as `not_found`. Only a null
// `size_bytes` or an unlisted system error gives `failed`.
RegistryStatus hkcu_get_string(std::string_view subkey, std::string_view value_name,
                               char16_t* buffer, std::uint32_t* size_bytes) {
  if (size_bytes == nullptr) return RegistryStatus::failed;
  // A zero byte would end the name early and name some other value.
  if (subkey.find('\0') != std::string_view::npos || value_name.find('\0') != std::string_view::npos)
    return RegistryStatus::not_found;
  const std::wstring key = win32::wide(subkey);
  const std::wstring name = win32::wide(value_name);
  // The copy is needed because RegGetValueW takes a DWORD*, which is not the same type as
  // std::uint32_t*. The caller's count is written back only on `ok` and `more_data`.
  DWORD size = *size_bytes;
  const LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                     buffer, &size);
  switch (status) {
    case ERROR_SUCCESS:
      *size_bytes = size;
      return RegistryStatus::ok;
    case ERROR_MORE_DATA:
      *size_bytes = size;
      return RegistryStatus::more_data;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_UNSUPPORTED_TYPE:  // the value is there but is not a string
      return RegistryStatus::not_found;
    default:
      return RegistryStatus::failed;
  }
}

// The key is opened with KEY_SET_VALUE only and is created as non-volatile, so the value persists
// across restarts.
Result<void> hkcu_set_string(std::string_view subkey,
                             std::string_view value_name,
                             std::string_view text) {
  if (subkey.find('\0') != std::string_view::npos || value_name.find('\0') != std::string_view::npos)
    return make_error(win32::error_text(ERROR_INVALID_PARAMETER));
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, win32::wide(subkey).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return make_error(win32::error_text(static_cast<DWORD>(status)));
  // For example, "ab" gives two UTF-16 units, so (2 + 1) * 2 = 6 bytes are stored.
  const std::wstring data = win32::wide(text);
  // REG_SZ data carries its terminating zero.
  status = ::RegSetValueExW(key, win32::wide(value_name).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  // The key has already been closed, so both the success and the failure path release it.
  if (status != ERROR_SUCCESS) return make_error(win32::error_text(static_cast<DWORD>(status)));
  return {};
}

}  // namespace deskview::os
