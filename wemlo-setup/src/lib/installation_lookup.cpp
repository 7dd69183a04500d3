/*
 * Reads strings from the current user's registry and turns them into the folder of an earlier
 * installation. read_registry_string asks its call twice, first for the size and then for the
 * data, and utf8_of converts the UTF-16 result to UTF-8. registered_install_dir trusts the stored
 * folder only after two other values match the library's texts. default_install_dir reuses that
 * folder only while the main binary is still there as a regular file.
 */
#include "wemlo/setup/installation_lookup.h"

#include <algorithm>
#include <vector>

#include <unicode/ustring.h>

#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "wemlo/setup/texts.h"

namespace wemlo::setup {
namespace {

// UTF-16 units to UTF-8, every unpaired surrogate becoming U+FFFD.
std::optional<std::string> utf8_of(const char16_t* units, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Measuring pass: with no buffer, ICU reports the byte count in length together with
  // U_BUFFER_OVERFLOW_ERROR, which is expected here, so only other failures give none.
  u_strToUTF8WithSub(nullptr, 0, &length, units, static_cast<int32_t>(count), 0xFFFD, nullptr,
                     &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  // Reset first, because ICU calls return at once when handed a failing status such as the
  // overflow left by the measuring pass.
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(text.data(), length, &length, units, static_cast<int32_t>(count), 0xFFFD,
                     nullptr, &status);
  // An exact fit leaves no room for a terminator, and ICU then reports only a warning, which
  // U_FAILURE does not count.
  if (U_FAILURE(status)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_registry_string(RegistryStringCall* call, std::string_view subkey,
                                                std::string_view value_name) {
  using deskview::os::RegistryStatus;
  std::uint32_t size = 0;
  if (call(subkey, value_name, nullptr, &size) != RegistryStatus::ok) return std::nullopt;
  if (size > REGISTRY_STRING_MAX_BYTES) return std::nullopt;
  // One unit more than the data can fill, so even data stored without its zero ends in one.
  std::vector<char16_t> buffer(size / 2 + 1, u'\0');
  // Offering only the measured size keeps the extra unit out of the call's reach.
  std::uint32_t filled = size;
  if (call(subkey, value_name, buffer.data(), &filled) != RegistryStatus::ok) return std::nullopt;
  // Data past an embedded zero unit is dropped.
  const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
  return utf8_of(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
}

std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name) {
  return read_registry_string(&deskview::os::hkcu_get_string, subkey, value_name);
}

// Display name and main binary name must match exactly, case included, or no folder is reported;
// the folder is the install-dir key's value with the empty name.
std::optional<std::string> registered_install_dir() {
  const auto name = read_hkcu_string(uninstall_key, display_name_value);
  if (!name || *name != texts::registered_display_name) return std::nullopt;
  const auto binary = read_hkcu_string(uninstall_key, main_binary_name_value);
  if (!binary || *binary != texts::main_binary_name) return std::nullopt;
  return read_hkcu_string(install_dir_key, "");
}

// Without a registered folder that holds the binary, the result is base joined with "Wemlo".
std::string default_install_dir(std::string_view base, std::optional<std::string_view> registered) {
  if (registered &&
      deskview::os::is_regular_file(deskview::os::join_path(*registered, texts::main_binary_name)))
    return std::string(*registered);
  return deskview::os::join_path(base, texts::default_folder_name);
}

}  // namespace wemlo::setup
