#pragma once
// Windows path text as the installer takes it apart: "\" and "/" both separate, "C:" alone is a
// drive, and names compare without regard to the case of ASCII letters.
#include <optional>
#include <string>
#include <string_view>

namespace wemlo::setup {

inline bool is_path_separator(char c) { return c == '\\' || c == '/'; }

// text without any "\" or "/" at its end.
std::string_view without_trailing_separators(std::string_view text);

// "C:" and the like, without anything after it.
bool is_bare_drive(std::string_view text);

// The parent folder, trailing separators aside; a drive root keeps its "\" ("C:\"). None at a
// root or for a single name.
std::optional<std::string> parent_folder(std::string_view path);

// Equal bytes once the ASCII letters A to Z are mapped to a to z; nothing else is folded.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b);

}  // namespace wemlo::setup
