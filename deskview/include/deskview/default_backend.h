#pragma once
// The backend a program picks when it does not bring its own: the engine this machine has.
//
// On Linux that is Debian's Chromium in windows on the X display ($DESKVIEW_CHROMIUM names
// another executable). Where no window can be built (no engine installed, no $DISPLAY, or a
// system this framework has no engine for, such as Windows here) the answer is a backend on which
// every window, tray icon and menu fails with the reason, so that a program's start ends with it
// rather than running with nothing on screen. DESKVIEW_BACKEND=headless picks the in-memory
// backend instead: that one is for tests, never a fallback.
#include <memory>

#include "deskview/backend.h"

namespace deskview {

std::unique_ptr<Backend> default_backend();

}  // namespace deskview
