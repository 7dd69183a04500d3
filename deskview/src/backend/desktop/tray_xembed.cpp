#include "tray_xembed.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace deskview::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRequestDock = 0;                               // system tray opcode
constexpr long kXembedMapped = 1;                              // _XEMBED_INFO flag
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);  // pointer at rest before the tip shows
constexpr Time kDoubleClickMs = 400;
constexpr int kIconSide = 24;  // the size an icon asks of the tray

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

TrayIconEvent::Button button_of(unsigned x_button) {
  if (x_button == Button3) return TrayIconEvent::Button::right;
  if (x_button == Button2) return TrayIconEvent::Button::middle;
  return TrayIconEvent::Button::left;
}

// The icon scaled to a square of `side` pixels by averaging the source pixels each target pixel
// covers, premultiplied as the render extension wants it, one 0xAARRGGBB word per pixel.
std::vector<std::uint32_t> scaled_premultiplied(const Image& image, unsigned side) {
  std::vector<std::uint32_t> out(std::size_t(side) * side, 0);
  if (image.width == 0 || image.height == 0 || side == 0) return out;
  for (unsigned ty = 0; ty < side; ++ty) {
    const unsigned y0 = ty * image.height / side, y1 = std::max(y0 + 1, (ty + 1) * image.height / side);
    for (unsigned tx = 0; tx < side; ++tx) {
      const unsigned x0 = tx * image.width / side, x1 = std::max(x0 + 1, (tx + 1) * image.width / side);
      double r = 0, g = 0, b = 0, a = 0;
      unsigned n = 0;
      for (unsigned y = y0; y < y1 && y < image.height; ++y)
        for (unsigned x = x0; x < x1 && x < image.width; ++x) {
          const std::uint8_t* p = &image.rgba[(std::size_t(y) * image.width + x) * 4];
          const double alpha = p[3] / 255.0;
          r += p[0] * alpha, g += p[1] * alpha, b += p[2] * alpha, a += p[3];
          ++n;
        }
      if (n == 0) continue;
      auto byte = [n](double v) { return static_cast<std::uint32_t>(std::clamp(v / n + 0.5, 0.0, 255.0)); };
      out[std::size_t(ty) * side + tx] = byte(a) << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
    }
  }
  return out;
}

// A request about a window that has just gone (a tray that quit) is no reason to end the
// program, which is what Xlib's own handler does.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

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

  Icon* icon_of(::Window w) {
    for (auto& icon : icons)
      if (icon.window == w) return &icon;
    return nullptr;
  }

  ::Window manager() const { return XGetSelectionOwner(display, tray_selection); }

  // The visual the tray asks its icons to use (an ARGB one under a compositor), else none.
  std::optional<XVisualInfo> manager_visual(::Window manager) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<XVisualInfo> found;
    if (XGetWindowProperty(display, manager, tray_visual, 0, 1, False, XA_VISUALID, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32) {
      XVisualInfo want{};
      want.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
      int n = 0;
      if (XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &want, &n)) {
        if (n > 0) found = info[0];
        XFree(info);
      }
    }
    if (data) XFree(data);
    return found;
  }

  void set_name(::Window w, const std::string& text) {
    XChangeProperty(display, w, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XStoreName(display, w, text.c_str());
  }

  void dock(Icon& icon) {
    const ::Window manager_window = manager();
    if (manager_window == None) return;
    if (icon.window == 0) {
      XSetWindowAttributes attributes{};
      unsigned long mask = CWEventMask | CWBorderPixel;
      attributes.event_mask = ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                              PointerMotionMask | ExposureMask | StructureNotifyMask;
      attributes.border_pixel = 0;
      if (auto visual = manager_visual(manager_window); visual && visual->depth == 32) {
        icon.visual = visual->visual;
        icon.depth = 32;
        attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        attributes.background_pixel = 0;  // transparent
        mask |= CWColormap | CWBackPixel;
      } else {
        icon.visual = DefaultVisual(display, screen);
        icon.depth = DefaultDepth(display, screen);
        attributes.background_pixmap = ParentRelative;  // the tray's own background shows through
        mask |= CWBackPixmap;
      }
      icon.window = XCreateWindow(display, root, 0, 0, kIconSide, kIconSide, 0, icon.depth, InputOutput, icon.visual, mask, &attributes);
      const long info[2] = {0, kXembedMapped};
      XChangeProperty(display, icon.window, xembed_info, xembed_info, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(info), 2);
      set_name(icon.window, icon.settings.tooltip);
      // Trays size their slots from the icon's size hints.
      XSizeHints size{};
      size.flags = PMinSize | PBaseSize;
      size.min_width = size.min_height = size.base_width = size.base_height = kIconSide;
      XSetWMNormalHints(display, icon.window, &size);
      // An icon takes clicks, never the keyboard: docking it must not take the focus from a window.
      XWMHints wm_hints{};
      wm_hints.flags = InputHint;
      wm_hints.input = False;
      XSetWMHints(display, icon.window, &wm_hints);
      XClassHint hint{const_cast<char*>(icon.settings.id.c_str()), const_cast<char*>("deskview")};
      XSetClassHint(display, icon.window, &hint);
    }
    // Knowing when the tray goes away lets the icon wait for the next one.
    XSelectInput(display, manager_window, StructureNotifyMask);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = manager_window;
    request.xclient.message_type = tray_opcode;
    request.xclient.format = 32;
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = kRequestDock;
    request.xclient.data.l[2] = static_cast<long>(icon.window);
    XSendEvent(display, manager_window, False, NoEventMask, &request);
    icon.manager = manager_window;
    XFlush(display);
  }

  void paint(Icon& icon) {
    XClearWindow(display, icon.window);
    if (!icon.settings.icon) return;
    const unsigned side = std::min(icon.width, icon.height);
    if (side == 0) return;
    auto pixels = scaled_premultiplied(*icon.settings.icon, side);
    Pixmap pixmap = XCreatePixmap(display, icon.window, side, side, 32);
    XImage* image = XCreateImage(display, icon.depth == 32 ? icon.visual : DefaultVisual(display, screen), 32, ZPixmap,
                                 0, reinterpret_cast<char*>(pixels.data()), side, side, 32, 0);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, side, side);
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(display, gc);
    Picture source = XRenderCreatePicture(display, pixmap, XRenderFindStandardFormat(display, PictStandardARGB32), 0, nullptr);
    Picture target = XRenderCreatePicture(display, icon.window, XRenderFindVisualFormat(display, icon.visual), 0, nullptr);
    XRenderComposite(display, PictOpOver, source, None, target, 0, 0, 0, 0, static_cast<int>((icon.width - side) / 2),
                     static_cast<int>((icon.height - side) / 2), side, side);
    XRenderFreePicture(display, source);
    XRenderFreePicture(display, target);
    XFreePixmap(display, pixmap);
  }

  void tray_event(const Icon& icon, TrayIconEvent::Kind kind, unsigned x_button, bool down, int x, int y) {
    if (!sink) return;
    TrayIconEvent event;
    event.kind = kind;
    event.button = button_of(x_button);
    event.state = down ? TrayIconEvent::ButtonState::down : TrayIconEvent::ButtonState::up;
    event.position = {static_cast<double>(x), static_cast<double>(y)};
    event.id = icon.settings.id;
    sink->tray_event(event);
  }

  // --- popups -------------------------------------------------------------------------------

  bool ensure_font() {
    if (!font) font = XftFontOpenName(display, screen, "sans-serif:size=10");
    return font != nullptr;
  }

  int text_width(const std::string& text) {
    XGlyphInfo extents{};
    XftTextExtentsUtf8(display, font, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()),
                       &extents);
    return extents.xOff;
  }

  // The popup's top-left corner goes to (x, y); where it would leave the screen to the right or
  // below, its right or bottom edge goes to flip_x or flip_y instead.
  std::optional<Popup> make_popup(std::string tray_id, std::vector<MenuItem> rows, bool is_menu, int x, int y,
                                  int flip_x, int flip_y) {
    if (rows.empty() || !ensure_font()) return std::nullopt;
    Popup popup;
    popup.tray_id = std::move(tray_id);
    popup.rows = std::move(rows);
    popup.is_menu = is_menu;
    popup.row_height = font->ascent + font->descent + (is_menu ? 14 : 8);
    int widest = 0;
    for (const auto& row : popup.rows) widest = std::max(widest, text_width(row.text));
    popup.width = std::max(widest + (is_menu ? 40 : 16), is_menu ? 140 : 0);
    const int height = popup.row_height * static_cast<int>(popup.rows.size()) + (is_menu ? 8 : 0);
    popup.height = height;
    const int screen_width = DisplayWidth(display, screen), screen_height = DisplayHeight(display, screen);
    if (x + popup.width > screen_width) x = flip_x - popup.width;
    if (y + height > screen_height) y = flip_y - height;
    x = std::clamp(x, 0, std::max(0, screen_width - popup.width));
    y = std::clamp(y, 0, std::max(0, screen_height - height));

    XSetWindowAttributes attributes{};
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
    set_name(popup.window, is_menu ? popup.tray_id : popup.rows.front().text);
    XClassHint hint{const_cast<char*>(is_menu ? "menu" : "tooltip"), const_cast<char*>("deskview")};
    XSetClassHint(display, popup.window, &hint);
    popup.draw = XftDrawCreate(display, popup.window, DefaultVisual(display, screen), DefaultColormap(display, screen));
    XMapRaised(display, popup.window);
    return popup;
  }

  void destroy(std::optional<Popup>& popup) {
    if (!popup) return;
    if (popup->draw) XftDrawDestroy(popup->draw);
    XDestroyWindow(display, popup->window);
    popup.reset();
    XFlush(display);
  }

  void paint(Popup& popup) {
    XClearWindow(display, popup.window);
    const int top = popup.is_menu ? 4 : 0;
    for (int i = 0; i < static_cast<int>(popup.rows.size()); ++i) {
      const auto& row = popup.rows[static_cast<std::size_t>(i)];
      const int y = top + i * popup.row_height;
      const bool lit = popup.is_menu && i == popup.hover && row.enabled;
      if (lit) {
        XRenderColor highlight{0x7000, 0x6700, 0xff00, 0xffff};
        XftColor fill;
        XftColorAllocValue(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &highlight, &fill);
        XftDrawRect(popup.draw, &fill, 4, y, static_cast<unsigned>(popup.width - 8), static_cast<unsigned>(popup.row_height));
        XftColorFree(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &fill);
      }
      XRenderColor ink = lit ? XRenderColor{0xffff, 0xffff, 0xffff, 0xffff}
                             : row.enabled ? XRenderColor{0x1800, 0x1800, 0x2000, 0xffff}
                                           : XRenderColor{0x9000, 0x9000, 0x9800, 0xffff};
      XftColor color;
      XftColorAllocValue(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &ink, &color);
      const int baseline = y + (popup.row_height - font->ascent - font->descent) / 2 + font->ascent;
      XftDrawStringUtf8(popup.draw, &color, font, popup.is_menu ? 20 : 8, baseline,
                        reinterpret_cast<const FcChar8*>(row.text.data()), static_cast<int>(row.text.size()));
      XftColorFree(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &color);
    }
    XFlush(display);
  }

  int row_at(const Popup& popup, int x, int y) const {
    const int top = popup.is_menu ? 4 : 0;
    if (x < 0 || x >= popup.width || y < top) return -1;
    const int row = (y - top) / popup.row_height;
    return row < static_cast<int>(popup.rows.size()) ? row : -1;
  }

  void open_menu(const std::string& tray_id, const Menu& menu, int x, int y) {
    destroy(tooltip);
    destroy(this->menu);
    this->menu = make_popup(tray_id, menu.items, true, x, y, x, y);
    if (!this->menu) return;
    // A press anywhere else closes the menu, as with every menu of the desktop.
    XGrabPointer(display, this->menu->window, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                 GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XGrabKeyboard(display, this->menu->window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(display);
  }

  void close_menu() {
    if (!menu) return;
    XUngrabPointer(display, CurrentTime);
    XUngrabKeyboard(display, CurrentTime);
    destroy(menu);
  }

  void menu_input(const XEvent& event) {
    Popup& popup = *menu;
    switch (event.type) {
      case Expose:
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
        if (event.xbutton.x < 0 || event.xbutton.y < 0 || event.xbutton.x >= popup.width ||
            event.xbutton.y >= popup.height)
          close_menu();  // a press outside the menu
        break;
      case ButtonRelease: {
        const int row = row_at(popup, event.xbutton.x, event.xbutton.y);
        if (row < 0 || !popup.rows[static_cast<std::size_t>(row)].enabled) break;
        const std::string tray_id = popup.tray_id, item = popup.rows[static_cast<std::size_t>(row)].id;
        close_menu();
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

  void show_tooltip(::Window icon_window) {
    Icon* icon = icon_of(icon_window);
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

  // --- events -------------------------------------------------------------------------------

  void handle(XEvent& event) {
    if (menu && event.xany.window == menu->window) return menu_input(event);
    if (tooltip && event.xany.window == tooltip->window) {
      if (event.type == Expose && event.xexpose.count == 0) paint(*tooltip);
      return;
    }
    if (event.type == ClientMessage && event.xclient.window == root && event.xclient.message_type == manager_atom &&
        static_cast<Atom>(event.xclient.data.l[1]) == tray_selection) {
      // A system tray has started: every icon that waits for one docks now.
      for (auto& icon : icons)
        if (icon.manager == 0 || icon.manager != static_cast<::Window>(event.xclient.data.l[2])) dock(icon);
      return;
    }
    if (event.type == DestroyNotify) {
      for (auto& icon : icons)
        if (icon.manager == event.xdestroywindow.window) icon.manager = 0;
      return;
    }
    Icon* icon = icon_of(event.xany.window);
    if (!icon) return;
    switch (event.type) {
      case ConfigureNotify:
        if (icon->width != static_cast<unsigned>(event.xconfigure.width) ||
            icon->height != static_cast<unsigned>(event.xconfigure.height)) {
          icon->width = static_cast<unsigned>(event.xconfigure.width);
          icon->height = static_cast<unsigned>(event.xconfigure.height);
          paint(*icon);
        }
        break;
      case Expose:
        if (event.xexpose.count == 0) paint(*icon);
        break;
      case ButtonPress: {
        const unsigned b = event.xbutton.button;
        if (b < Button1 || b > Button3) break;
        tooltip_due.reset();
        destroy(tooltip);
        tray_event(*icon, TrayIconEvent::Kind::click, b, true, event.xbutton.x_root, event.xbutton.y_root);
        if (icon->last_button == b && event.xbutton.time - icon->last_press <= kDoubleClickMs) {
          tray_event(*icon, TrayIconEvent::Kind::double_click, b, true, event.xbutton.x_root, event.xbutton.y_root);
          icon->last_button = 0;
        } else {
          icon->last_button = b;
          icon->last_press = event.xbutton.time;
        }
        break;
      }
      case ButtonRelease: {
        const unsigned b = event.xbutton.button;
        if (b < Button1 || b > Button3) break;
        const int x = event.xbutton.x_root, y = event.xbutton.y_root;
        const TraySettings settings = icon->settings;  // the handlers below may add icons
        tray_event(*icon, TrayIconEvent::Kind::click, b, false, x, y);
        if (settings.menu && (b == Button3 || (b == Button1 && settings.menu_on_left_click)))
          open_menu(settings.id, *settings.menu, x, y);
        break;
      }
      case EnterNotify:
        tray_event(*icon, TrayIconEvent::Kind::enter, Button1, false, event.xcrossing.x_root, event.xcrossing.y_root);
        tooltip_due = {icon->window, Clock::now() + kTooltipDelay};
        break;
      case MotionNotify:
        tray_event(*icon, TrayIconEvent::Kind::move, Button1, false, event.xmotion.x_root, event.xmotion.y_root);
        break;
      case LeaveNotify:
        tray_event(*icon, TrayIconEvent::Kind::leave, Button1, false, event.xcrossing.x_root, event.xcrossing.y_root);
        tooltip_due.reset();
        destroy(tooltip);
        break;
      default:
        break;
    }
  }

  void close() {
    close_menu();
    destroy(tooltip);
    // Destroying an embedded window is how an icon leaves the tray.
    for (auto& icon : icons)
      if (icon.window) XDestroyWindow(display, icon.window);
    icons.clear();
    if (font) XftFontClose(display, font);
    XCloseDisplay(display);
    display = nullptr;
  }
};

std::expected<std::unique_ptr<XDesk>, std::string> XDesk::open(EventSink& sink) {
  static const bool threads = XInitThreads() != 0;  // other threads of the program may use Xlib too
  (void)threads;
  std::unique_ptr<XDesk> desk(new XDesk());
  desk->sink_ = &sink;
  desk->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (desk->wake_fd_ < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  std::promise<std::string> opened;
  auto result = opened.get_future();
  desk->thread_ = std::thread([raw = desk.get(), opened = std::move(opened)]() mutable { raw->run(std::move(opened)); });
  if (std::string failure = result.get(); !failure.empty()) {
    desk->thread_.join();
    return std::unexpected(std::move(failure));
  }
  return desk;
}

XDesk::~XDesk() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void XDesk::post(std::function<void(State&)> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

bool XDesk::tray_available(std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  post([promise](State& s) { promise->set_value(s.manager() != None); });
  return answer.wait_for(limit) == std::future_status::ready && answer.get();
}

void XDesk::add_icon(const TraySettings& settings) {
  post([settings](State& s) {
    s.icons.push_back(Icon{settings});
    s.dock(s.icons.back());
  });
}

void XDesk::set_menu(const std::string& tray_id, std::optional<Menu> menu) {
  post([tray_id, menu = std::move(menu)](State& s) {
    for (auto& icon : s.icons)
      if (icon.settings.id == tray_id) icon.settings.menu = menu;
  });
}

void XDesk::open_menu(const std::string& tray_id, const Menu& menu, int x, int y) {
  post([tray_id, menu, x, y](State& s) { s.open_menu(tray_id, menu, x, y); });
}

void XDesk::run(std::promise<std::string> opened) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  XSetErrorHandler(ignore_x_error);
  s.display = XOpenDisplay(nullptr);
  if (!s.display) {
    opened.set_value("cannot open the X display");
    return;
  }
  s.sink = sink_;
  s.screen = DefaultScreen(s.display);
  s.root = RootWindow(s.display, s.screen);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(s.screen);
  s.tray_selection = XInternAtom(s.display, selection.c_str(), False);
  s.tray_opcode = XInternAtom(s.display, "_NET_SYSTEM_TRAY_OPCODE", False);
  s.tray_visual = XInternAtom(s.display, "_NET_SYSTEM_TRAY_VISUAL", False);
  s.manager_atom = XInternAtom(s.display, "MANAGER", False);
  s.xembed_info = XInternAtom(s.display, "_XEMBED_INFO", False);
  s.net_wm_name = XInternAtom(s.display, "_NET_WM_NAME", False);
  s.utf8 = XInternAtom(s.display, "UTF8_STRING", False);
  s.window_type = XInternAtom(s.display, "_NET_WM_WINDOW_TYPE", False);
  s.type_menu = XInternAtom(s.display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  s.type_tooltip = XInternAtom(s.display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  // A tray that starts later announces itself to the root window.
  XSelectInput(s.display, s.root, StructureNotifyMask);
  XFlush(s.display);
  opened.set_value({});

  for (;;) {
    std::vector<std::function<void(State&)>> tasks;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
      stop = stopping_;
    }
    for (auto& task : tasks) task(s);
    if (stop) break;
    while (XPending(s.display)) {
      XEvent event;
      XNextEvent(s.display, &event);
      s.handle(event);
    }
    int timeout_ms = -1;
    if (s.tooltip_due) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.tooltip_due->second - Clock::now());
      if (left.count() <= 0) {
        const ::Window w = s.tooltip_due->first;
        s.tooltip_due.reset();
        s.show_tooltip(w);
        continue;
      }
      timeout_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {ConnectionNumber(s.display), POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) break;
  }
  s.close();
}

}  // namespace deskview::desktop
