#pragma once
// The browser's windows as the X server and the window manager see them. What the DevTools
// protocol cannot do (frames, hiding, always-on-top, taskbar entries, drags, the window manager's
// own states) is asked of the window manager through the desktop's protocols: ICCCM, EWMH and the
// Motif decoration hints.
//
// One connection per backend. Operations are called on the backend's main thread (one at a time,
// under the connection's lock) and each one that the window manager carries out waits until the
// window shows the result (its WM_STATE, _NET_WM_STATE or map state), with a time limit, so that
// a query right after sees the window as the user does.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deskview/error.h"
#include "deskview/geometry.h"
#include "deskview/image.h"
#include "deskview/window.h"

namespace deskview::chromium {

using XWindowId = unsigned long;

// What the window itself says about its state.
struct XWindowFlags {
  bool managed_visible = false;  // mapped or iconic: not withdrawn
  bool minimized = false;        // iconic
  bool maximized = false;        // both maximised states
  bool decorated = true;         // no Motif hint asks for no decorations
  bool resizable = true;         // the size hints leave the size free
  bool above = false;
  bool skip_taskbar = false;
};

// How a window is to be shown when it is mapped.
struct XShowRequest {
  std::optional<PhysicalPosition> position;  // the frame's top-left corner
  bool iconic = false;
  bool maximized = false;
  bool above = false;
  bool skip_taskbar = false;
  bool take_focus = true;
};

class X11Windows {
 public:
  // Connects to $DISPLAY. `lost` runs once if the display goes away, on a thread of its own.
  static Result<std::unique_ptr<X11Windows>> open(std::chrono::milliseconds limit, std::function<void()> lost);
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  // The application windows (not override-redirect, closable through the window manager) that
  // process `pid` holds now.
  std::vector<XWindowId> windows_of(int pid);
  // The first application window of process `pid` that is not in `known`: the browser makes one
  // window per new window it is asked for, so the caller, who asks for one at a time and knows
  // every earlier one, finds exactly its own. Waits for it to appear, unless `ended` tells that
  // the process is gone.
  Result<XWindowId> find_new_window(int pid, const std::vector<XWindowId>& known,
                                    const std::function<bool()>& ended = {});

  // Index of a desktop other than the current one where a window can start unseen, if the
  // window manager has more than one.
  std::optional<unsigned long> spare_desktop();

  Result<void> set_decorations(XWindowId w, bool decorated);
  // Size limits in physical pixels; a window that is not resizable is held at `current`.
  Result<void> set_size_limits(XWindowId w, bool resizable, std::optional<PhysicalSize> min, PhysicalSize current);
  Result<void> set_above(XWindowId w, bool above);
  Result<void> set_skip_taskbar(XWindowId w, bool skip);
  Result<void> set_icon(XWindowId w, const Image& icon);
  // The dialog window `w` belongs to `owner`: kept above it, modal to it.
  Result<void> set_transient_for(XWindowId w, XWindowId owner);
  // While a modal dialog of `owner` is up, the owner takes no pointer input (its page sees no
  // press, move or wheel) and no drag of its own starts; until end_modal.
  Result<void> begin_modal(XWindowId owner);
  void end_modal(XWindowId owner);

  // A rounded box of a window's outline, in pixels of the window.
  struct ShapeBox {
    int x = 0, y = 0, width = 0, height = 0, radius = 0;
  };
  // Cuts the window to the union of `boxes` (the rest shows what lies behind it); no boxes
  // leaves the window whole.
  Result<void> set_shape(XWindowId w, const std::vector<ShapeBox>& boxes);

  // Takes the window off the screen (ICCCM withdrawal) and waits until the window manager has
  // let go of it.
  Result<void> withdraw(XWindowId w);
  // Maps a withdrawn window as asked and waits until the window manager shows it so.
  Result<void> show(XWindowId w, const XShowRequest& request);
  Result<void> iconify(XWindowId w);
  Result<void> deiconify(XWindowId w);
  Result<void> set_maximized(XWindowId w, bool maximized);
  Result<void> activate(XWindowId w);
  Result<void> move(XWindowId w, PhysicalPosition frame_position);
  Result<void> resize(XWindowId w, PhysicalSize client_size);
  // Moves (no direction) or resizes the window with the mouse, from the press under way until
  // its button goes up; answers at once. Nothing happens when no button is down.
  Result<void> begin_move_resize(XWindowId w, std::optional<ResizeDirection> direction);

  Result<XWindowFlags> flags(XWindowId w);
  // The window's outer rectangle on the screen: the window manager's frame around it, or the
  // window itself when it has none.
  Result<PhysicalRect> frame_rect(XWindowId w);
  Result<PhysicalRect> client_rect(XWindowId w);
  Result<bool> exists(XWindowId w);
  // The screen and the work area the window manager publishes (_NET_WORKAREA; without one, the
  // whole screen).
  Result<Monitor> screen();

  struct Impl;

 private:
  void start_watcher();
  explicit X11Windows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace deskview::chromium
