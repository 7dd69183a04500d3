#pragma once
// Windows as the X server and the window manager show them, read the way a pager or a screen
// reader would. Kept apart from the tests: Xlib's macros clash with the test framework's names.
#include <memory>
#include <optional>
#include <vector>

#include "deskview/geometry.h"

namespace conformance {

// The window as the user sees it.
struct Seen {
  bool on_screen = false;  // drawn on the screen (not hidden, not minimised)
  bool frame = false;      // a frame of the window manager's around the page
  bool above = false;      // kept above other windows
  bool in_taskbar = true;
  deskview::PhysicalRect outer;  // where the window (frame included) lies on the screen
  // The icon pagers and switchers show: _NET_WM_ICON as the window holds it (width, height, then
  // one ARGB value per pixel, rows top first).
  std::vector<unsigned long> icon;
};

class XView {
 public:
  XView();
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;
  explicit operator bool() const;
  std::optional<Seen> seen(unsigned long client);
  unsigned long pid_of(unsigned long client);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace conformance
