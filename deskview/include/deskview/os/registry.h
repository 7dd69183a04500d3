#pragma once
// String values under HKEY_CURRENT_USER. Key and value names are Windows text ("Software\a\b");
// an empty value name is the key's default value. Names match whatever their letter case.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "deskview/error.h"

namespace deskview::os {

enum class RegistryStatus {
  ok,
  not_found,  // no such key or value, or the value is not a string
  more_data,  // the buffer is smaller than the value; *size_bytes holds the size needed
  failed,     // the value exists but could not be read
};

// The RegGetValueW(HKEY_CURRENT_USER, subkey, value_name, RRF_RT_REG_SZ) call. With no buffer,
// *size_bytes receives the size of the value's UTF-16 data including its terminating zero; with
// a buffer of *size_bytes bytes the data is copied into it and *size_bytes set to what was
// written. Names holding "." or ".." as a component, or a zero byte, name no value.
RegistryStatus hkcu_get_string(std::string_view subkey, std::string_view value_name,
                               char16_t* buffer, std::uint32_t* size_bytes);

// Writes (creating the key) a string value. The installer never writes the registry; the
// engine stand-in of the tests and their fixtures do.
Result<void> hkcu_set_string(std::string_view subkey,
                             std::string_view value_name,
                             std::string_view text);

}  // namespace deskview::os
