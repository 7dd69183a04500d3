#pragma once
// Unicode services of the folder rules, through ICU.
#include <string>
#include <string_view>

namespace wemlo::setup::unicode {

// bytes with every ill-formed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Full Unicode lower-case mapping (no locale-specific rules) of valid UTF-8 text.
std::string lower_case(std::string_view text);

// text without characters of the White_Space property at either end; text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace wemlo::setup::unicode
