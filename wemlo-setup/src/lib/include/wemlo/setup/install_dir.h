#pragma once
// Rules for the folder wemlo-desktop is installed into. Paths are Windows path text (UTF-8).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <deskview/error.h>

namespace wemlo::setup {

inline constexpr std::size_t MAX_INSTALL_PATH_BYTES = 220;

// The protected folders, by environment variable, in the order they are checked.
inline constexpr std::string_view protected_folder_variables[] = {
    "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "SystemRoot", "ProgramFiles",
    "ProgramFiles(x86)"};

// The cleaned folder to install into, or the Russian message of the first rule the input
// breaks. base is the location the default folder lies in; registered is the existing
// installation, which may be reused even when it holds files. Reads the environment and the
// file system, changes nothing.
deskview::Result<std::string> validate_install_dir(
    std::string_view input, std::string_view base, std::optional<std::string_view> registered);

// text without any "\" at its end ("/" stays).
std::string trim_trailing_backslashes(std::string_view text);

// Whether the name's last character is "." or " "; false for an absent or empty name.
bool ends_with_dot_or_space(std::optional<std::string_view> name);

// text with every "/" turned into "\".
std::string to_windows_path(std::string_view text);

// Whether a is present and both name the same folder once separators are turned into "\",
// trailing "\" removed and both lower-cased with the full Unicode mapping. Bytes that are not
// UTF-8 count as U+FFFD.
bool same_path_normalized(std::optional<std::string_view> a, std::string_view b);

std::string no_access_error();
std::string folder_not_empty_message(std::string_view folder);

}  // namespace wemlo::setup
