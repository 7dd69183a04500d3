#pragma once
// The state of XDesk's thread, shared by the files that make it up: the tray icons
// (tray_xembed.cpp), the popup menu and tooltips (popup_menu.cpp) and the thread itself (x_desk.cpp).
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "x_desk.h"

namespace deskview::desktop {

using Clock = std::chrono::steady_clock;

struct Icon {
  TraySettings settings;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  ::Window manager = 0;  // the tray that embeds it; 0 while undocked
  unsigned width = 1, height = 1;
  Time last_press = 0;
  unsigned last_button = 0;
};

// A window of our own above everything: the native menu or a tooltip.
struct Popup {
  ::Window window = 0;
  XftDraw* draw = nullptr;
  std::string tray_id;
  std::vector<MenuItem> rows;  // a tooltip has one row, no id
  bool is_menu = false;
  int hover = -1;
  int row_height = 0, width = 0, height = 0;
};

struct XDesk::State {
  Display* display = nullptr;
  int screen = 0;
  ::Window root = 0;
  EventSink* sink = nullptr;
  Atom tray_selection = 0, tray_opcode = 0, tray_visual = 0, manager_atom = 0, xembed_info = 0, net_wm_name = 0,
       utf8 = 0, window_type = 0, type_menu = 0, type_tooltip = 0;
  std::vector<Icon> icons;
  XftFont* font = nullptr;
  std::optional<Popup> menu, tooltip;
  std::optional<std::pair<::Window, Clock::time_point>> tooltip_due;  // icon window, when

  // The tray icons (tray_xembed.cpp).
  Icon* icon_of(::Window w);
  ::Window manager() const;
  // The visual the tray asks its icons to use (an ARGB one under a compositor), else none.
  std::optional<XVisualInfo> manager_visual(::Window manager);
  void set_name(::Window w, const std::string& text);
  void dock(Icon& icon);
  void paint(Icon& icon);
  void tray_event(const Icon& icon, TrayIconEvent::Kind kind, unsigned x_button, bool down, int x, int y);
  // What reaches the display: the menu's input, a tooltip's exposure, a tray starting, the
  // icons' input.
  void handle(XEvent& event);

  // The popup menu and the tooltips (popup_menu.cpp).
  bool ensure_font();
  int text_width(const std::string& text);
  // The popup's top-left corner goes to (x, y); where it would leave the screen to the right or
  // below, its right or bottom edge goes to flip_x or flip_y instead.
  std::optional<Popup> make_popup(std::string tray_id, std::vector<MenuItem> rows, bool is_menu, int x, int y,
                                  int flip_x, int flip_y);
  void destroy(std::optional<Popup>& popup);
  void paint(Popup& popup);
  int row_at(const Popup& popup, int x, int y) const;
  void open_menu(const std::string& tray_id, const Menu& menu, int x, int y);
  void close_menu();
  void menu_input(const XEvent& event);
  void show_tooltip(::Window icon_window);

  // Every icon out of the tray, the display closed (x_desk.cpp).
  void close();
};

}  // namespace deskview::desktop
