// The popup windows of the tray: the native menu a tray icon opens (for icons shown through the
// session bus, too), which holds the pointer and keyboard while it is open, and the tooltip an
// icon shows when the pointer rests on it.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

#include <algorithm>

#include "x_desk_state.h"

namespace deskview::desktop {

// The font is opened once and reused by every later popup; if opening fails, make_popup returns
// nothing.
bool XDesk::State::ensure_font() {
  if (!font) font = XftFontOpenName(display, screen, "sans-serif:size=10");
  return font != nullptr;
}

// The width is xOff, the pen advance after the text, in pixels.
int XDesk::State::text_width(const std::string& text) {
  XGlyphInfo extents{};
  XftTextExtentsUtf8(display, font, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()),
                     &extents);
  return extents.xOff;
}

// The popup's top-left corner goes to (x, y); where it would leave the screen to the right or
// below, its right or bottom edge goes to flip_x or flip_y instead.
std::optional<Popup> XDesk::State::make_popup(std::string tray_id, std::vector<MenuItem> rows, bool is_menu, int x,
                                              int y, int flip_x, int flip_y) {
  // No rows or no font means no popup, so callers must handle nullopt.
  if (rows.empty() || !ensure_font()) return std::nullopt;
  Popup popup;
  popup.tray_id = std::move(tray_id);
  popup.rows = std::move(rows);
  popup.is_menu = is_menu;
  // Row height is the font height plus padding: 14 for menus, 8 for tooltips. For example, ascent
  // 10 and descent 3 give a 27-pixel menu row.
  popup.row_height = font->ascent + font->descent + (is_menu ? 14 : 8);
  int widest = 0;
  for (const auto& row : popup.rows) widest = std::max(widest, text_width(row.text));
  // Menus add 40 pixels around the text (which starts at 20) and are at least 140 wide; tooltips
  // add 16 (text at 8). A menu whose widest row is 90 is 140 wide; one whose widest row is 120 is
  // 160 wide.
  popup.width = std::max(widest + (is_menu ? 40 : 16), is_menu ? 140 : 0);
  // Menus get 4 pixels above and below their rows, matching top = 4 in paint and row_at.
  const int height = popup.row_height * static_cast<int>(popup.rows.size()) + (is_menu ? 8 : 0);
  popup.height = height;
  const int screen_width = DisplayWidth(display, screen), screen_height = DisplayHeight(display, screen);
  // Flipping happens before clamping. On a 1920-wide screen, a 160-wide menu at x=1850 moves to
  // flip_x-160, and the clamp then keeps it on screen even if the flipped spot is off it.
  if (x + popup.width > screen_width) x = flip_x - popup.width;
  if (y + height > screen_height) y = flip_y - height;
  x = std::clamp(x, 0, std::max(0, screen_width - popup.width));
  y = std::clamp(y, 0, std::max(0, screen_height - height));

  XSetWindowAttributes attributes{};
  // Override-redirect keeps the window manager from framing or moving the popup, so it appears
  // exactly at (x, y).
  attributes.override_redirect = True;
  attributes.background_pixel = is_menu ? 0xf4f4f6 : 0xffffe1;
  attributes.border_pixel = 0x8a8a96;
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                          LeaveWindowMask;
  popup.window = XCreateWindow(display, root, x, y, static_cast<unsigned>(popup.width), static_cast<unsigned>(height), 1,
                               CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
  const Atom type = is_menu ? type_menu : type_tooltip;
  XChangeProperty(display, popup.window, window_type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&type), 1);
  // A menu window is named after its tray id; a tooltip window is named after its single row's
  // text.
  set_name(popup.window, is_menu ? popup.tray_id : popup.rows.front().text);
  XClassHint hint{const_cast<char*>(is_menu ? "menu" : "tooltip"), const_cast<char*>("deskview")};
  XSetClassHint(display, popup.window, &hint);
  // The Xft draw is created after the window and destroyed before it in destroy.
  popup.draw = XftDrawCreate(display, popup.window, DefaultVisual(display, screen), DefaultColormap(display, screen));
  XMapRaised(display, popup.window);
  return popup;
}

// Does nothing on an empty optional, so callers can destroy without checking first.
void XDesk::State::destroy(std::optional<Popup>& popup) {
  if (!popup) return;
  if (popup->draw) XftDrawDestroy(popup->draw);
  XDestroyWindow(display, popup->window);
  popup.reset();
  // The flush sends the destroy at once, even when no further request follows.
  XFlush(display);
}

void XDesk::State::paint(Popup& popup) {
  XClearWindow(display, popup.window);
  const int top = popup.is_menu ? 4 : 0;
  for (int i = 0; i < static_cast<int>(popup.rows.size()); ++i) {
    const auto& row = popup.rows[static_cast<std::size_t>(i)];
    const int y = top + i * popup.row_height;
    // Only an enabled menu row under the pointer is highlighted; tooltip rows never are.
    const bool lit = popup.is_menu && i == popup.hover && row.enabled;
    if (lit) {
      XRenderColor highlight{0x7000, 0x6700, 0xff00, 0xffff};
      XftColor fill;
      // The highlight and text colors are allocated and freed again for each row on every paint.
      XftColorAllocValue(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &highlight, &fill);
      XftDrawRect(popup.draw, &fill, 4, y, static_cast<unsigned>(popup.width - 8), static_cast<unsigned>(popup.row_height));
      XftColorFree(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &fill);
    }
    XRenderColor ink = lit ? XRenderColor{0xffff, 0xffff, 0xffff, 0xffff}
                           : row.enabled ? XRenderColor{0x1800, 0x1800, 0x2000, 0xffff}
                                         : XRenderColor{0x9000, 0x9000, 0x9800, 0xffff};
    XftColor color;
    XftColorAllocValue(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &ink, &color);
    // Centers the text in its row. With row_height 27, ascent 10 and descent 3, the baseline sits
    // at y + 7 + 10.
    const int baseline = y + (popup.row_height - font->ascent - font->descent) / 2 + font->ascent;
    XftDrawStringUtf8(popup.draw, &color, font, popup.is_menu ? 20 : 8, baseline,
                      reinterpret_cast<const FcChar8*>(row.text.data()), static_cast<int>(row.text.size()));
    XftColorFree(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &color);
  }
  XFlush(display);
}

int XDesk::State::row_at(const Popup& popup, int x, int y) const {
  const int top = popup.is_menu ? 4 : 0;
  // Returns -1 for points left of, right of or above the rows. Points below the last row also give
  // -1 through the size check; for example, with top 4 and row_height 27, y=60 gives row 2.
  if (x < 0 || x >= popup.width || y < top) return -1;
  const int row = (y - top) / popup.row_height;
  return row < static_cast<int>(popup.rows.size()) ? row : -1;
}

void XDesk::State::open_menu(const std::string& tray_id, const Menu& menu, int x, int y) {
  destroy(tooltip);
  destroy(this->menu);
  // The flip points equal the click point, so a menu that would leave the screen opens up or to
  // the left of the pointer instead.
  this->menu = make_popup(tray_id, menu.items, true, x, y, x, y);
  if (!this->menu) return;
  // A press anywhere else closes the menu, as with every menu of the desktop.
  XGrabPointer(display, this->menu->window, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
               GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  // The keyboard grab lets Escape close the menu whichever window had focus.
  XGrabKeyboard(display, this->menu->window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
  XFlush(display);
}

void XDesk::State::close_menu() {
  if (!menu) return;
  // Both grabs are released before the window goes away.
  XUngrabPointer(display, CurrentTime);
  XUngrabKeyboard(display, CurrentTime);
  destroy(menu);
}

void XDesk::State::menu_input(const XEvent& event) {
  // Called only while a menu is open; the dereference relies on that.
  Popup& popup = *menu;
  switch (event.type) {
    case Expose:
      // Only the last Expose of a series repaints, so a burst of exposures draws once.
      if (event.xexpose.count == 0) paint(popup);
      break;
    case MotionNotify: {
      const int row = row_at(popup, event.xmotion.x, event.xmotion.y);
      if (row != popup.hover) {
        popup.hover = row;
        paint(popup);
      }
      break;
    }
    case ButtonPress:
      // With the pointer grabbed, a press outside the app's windows arrives with coordinates
      // relative to the menu window, so out-of-range coordinates mean outside.
      if (event.xbutton.x < 0 || event.xbutton.y < 0 || event.xbutton.x >= popup.width ||
          event.xbutton.y >= popup.height)
        close_menu();  // a press outside the menu
      break;
    case ButtonRelease: {
      const int row = row_at(popup, event.xbutton.x, event.xbutton.y);
      // Items activate on release, not on press, and only on an enabled row.
      if (row < 0 || !popup.rows[static_cast<std::size_t>(row)].enabled) break;
      // Copies both ids before close_menu destroys the popup that holds them.
      const std::string tray_id = popup.tray_id, item = popup.rows[static_cast<std::size_t>(row)].id;
      close_menu();
      // The event is sent after the grabs are gone, and only when a sink exists.
      if (sink) sink->menu_event(tray_id, MenuEvent{item});
      break;
    }
    case KeyPress:
      if (XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0) == XK_Escape) close_menu();
      break;
    default:
      break;
  }
}

void XDesk::State::show_tooltip(::Window icon_window) {
  Icon* icon = icon_of(icon_window);
  // No tooltip for an unknown window or an empty tooltip text, and none while a menu is open, so
  // it cannot cover the menu.
  if (!icon || icon->settings.tooltip.empty() || menu) return;
  ::Window child;
  int root_x = 0, root_y = 0, x, y;
  unsigned mask;
  ::Window pointer_root;
  XQueryPointer(display, icon_window, &pointer_root, &child, &root_x, &root_y, &x, &y, &mask);
  destroy(tooltip);
  // Below and to the right of the pointer, else above it: never under it, where it would take
  // the pointer off the icon.
  tooltip = make_popup(icon->settings.id, {MenuItem{{}, icon->settings.tooltip, true, {}}}, false, root_x + 12,
                       root_y + 18, root_x - 4, root_y - 8);
  XFlush(display);
}

}  // namespace deskview::desktop
