#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace deskview::os {

// The value of an environment variable as text; bytes that are not UTF-8 come out as U+FFFD,
// the way a Windows program sees a value it turns into text. Absent when the variable is unset.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace deskview::os
