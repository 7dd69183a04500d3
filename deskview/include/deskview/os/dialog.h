#pragma once
// Message boxes for programs that have no window yet: informational, one OK button, no owner.
#include <string_view>

namespace deskview::os {

// Shows `text` under `caption` and returns once the user has closed the box. On Linux the text
// always goes to standard error as one line; where a display and `zenity` exist a dialog shows it
// as well.
void message_box(std::string_view text, std::string_view caption);

}  // namespace deskview::os
