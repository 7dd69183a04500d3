#pragma once
// Unicode services of the folder rules, through ICU.
#include <string>
#include <string_view>

namespace wemlo::setup::unicode {

// Full Unicode lower-case mapping (no locale-specific rules) of valid UTF-8 text.
std::string lower_case(std::string_view text);

// Windows' upper-casing of names as it compares them: each UTF-16 unit on its own by its simple
// one-to-one upper-case mapping (so σ and ς both become Σ; ß and characters outside the Basic
// Multilingual Plane stay as they are). text must be valid UTF-8.
std::string windows_upper_case(std::string_view text);

// text without characters of the White_Space property at either end; text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace wemlo::setup::unicode
