/*
 * Shows a modal Windows information box with one OK button, converting text and caption to wide
 * strings.
 */
#include "deskview/os/dialog.h"

#include "win32_support.h"

namespace deskview::os {

void message_box(std::string_view text, std::string_view caption) {
  ::MessageBoxW(nullptr, win32::wide(text).c_str(), win32::wide(caption).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

}  // namespace deskview::os
