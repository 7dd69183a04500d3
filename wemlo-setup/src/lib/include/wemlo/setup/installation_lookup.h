#pragma once
// The existing installation as the engine registers it under HKEY_CURRENT_USER, and the folder
// the installer offers. Nothing here is ever written by the installer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "deskview/os/registry.h"

namespace wemlo::setup {

inline constexpr std::size_t REGISTRY_STRING_MAX_BYTES = 65536;

inline constexpr std::string_view uninstall_key =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wemlo";
inline constexpr std::string_view install_dir_key = "Software\\wemlo\\Wemlo";
inline constexpr std::string_view display_name_value = "DisplayName";
inline constexpr std::string_view main_binary_name_value = "MainBinaryName";
inline constexpr std::string_view display_version_value = "DisplayVersion";

// A string value under HKEY_CURRENT_USER (an empty value name reads the default value); absent
// on any failure, for values of another type and for values larger than
// REGISTRY_STRING_MAX_BYTES of UTF-16 data including the terminating zero.
std::optional<std::string> read_hkcu_string(std::string_view subkey, std::string_view value_name);

// read_hkcu_string over a given registry call; lets tests feed data the registry of this
// machine cannot hold (values without a terminating zero, values that change between calls).
using RegistryStringCall = deskview::os::RegistryStatus(std::string_view subkey,
                                                        std::string_view value_name,
                                                        char16_t* buffer,
                                                        std::uint32_t* size_bytes);
std::optional<std::string> read_registry_string(RegistryStringCall* call, std::string_view subkey,
                                                std::string_view value_name);

// The folder of the registered installation: present only when the uninstall entry names
// wemlo-desktop.exe as "Wemlo"; then the default value of install_dir_key, unchanged.
std::optional<std::string> registered_install_dir();

// The registered folder when it still holds wemlo-desktop.exe as a file, else base\Wemlo.
std::string default_install_dir(std::string_view base, std::optional<std::string_view> registered);

}  // namespace wemlo::setup
