#pragma once
// The desktop's folder chooser (yad) as a dialog of a program window: transient for its owner and
// modal to it, in the folder asked for, handing back only a folder that exists, and never
// outliving the program that asked for it.
#include <filesystem>
#include <string>

#include "deskview/backend.h"
#include "x11_windows.h"

namespace deskview::chromium {

// Blocks the calling (dialog) thread until the user answers. `owner` is the owner's X window, or
// 0 for a dialog of no window.
FolderPickResult pick_folder(X11Windows* x11, XWindowId owner, const std::filesystem::path& start,
                             const std::string& title, const std::string& ok_label);

}  // namespace deskview::chromium
