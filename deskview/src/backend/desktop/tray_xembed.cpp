// The tray icons: each docked in the XEmbed system tray (the manager selection
// _NET_SYSTEM_TRAY_S<screen>), again whenever a tray starts, painted from its image, and its
// pointer input turned into the program's tray events.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>

#include "x_desk_state.h"
#include "x_properties.h"

namespace deskview::desktop {
namespace {

// The opcode in the second data word of _NET_SYSTEM_TRAY_OPCODE that asks the tray to embed the
// window given in the third.
constexpr long kRequestDock = 0;                               // system tray opcode
// The second word of _XEMBED_INFO (version, flags); this flag asks the embedder to map the window.
constexpr long kXembedMapped = 1;                              // _XEMBED_INFO flag
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);  // pointer at rest before the tip shows
// Two presses of the same button at most 400 ms apart, in server time, make a double click.
constexpr Time kDoubleClickMs = 400;
constexpr int kIconSide = 24;  // the size an icon asks of the tray

// Only buttons 1 to 3 are passed in; any other value would count as left.
TrayIconEvent::Button button_of(unsigned x_button) {
  if (x_button == Button3) return TrayIconEvent::Button::right;
  if (x_button == Button2) return TrayIconEvent::Button::middle;
  return TrayIconEvent::Button::left;
}

// The icon scaled to a square of `side` pixels by averaging the source pixels each target pixel
// covers, premultiplied as the render extension wants it, one 0xAARRGGBB word per pixel.
std::vector<std::uint32_t> scaled_premultiplied(const Image& image, unsigned side) {
  // Fully transparent output for an empty image or a zero side.
  std::vector<std::uint32_t> out(std::size_t(side) * side, 0);
  if (image.width == 0 || image.height == 0 || side == 0) return out;
  for (unsigned ty = 0; ty < side; ++ty) {
    // Each target pixel averages a block of source pixels. Width 48 to side 24: tx 5 covers x 10
    // and 11. Width 16 to side 24: tx 1 gives x0 0 and x1 max(1, 1), so one source pixel is
    // repeated.
    const unsigned y0 = ty * image.height / side, y1 = std::max(y0 + 1, (ty + 1) * image.height / side);
    for (unsigned tx = 0; tx < side; ++tx) {
      const unsigned x0 = tx * image.width / side, x1 = std::max(x0 + 1, (tx + 1) * image.width / side);
      double r = 0, g = 0, b = 0, a = 0;
      unsigned n = 0;
      for (unsigned y = y0; y < y1 && y < image.height; ++y)
        for (unsigned x = x0; x < x1 && x < image.width; ++x) {
          const std::uint8_t* p = &image.rgba[(std::size_t(y) * image.width + x) * 4];
          // Colors are weighted by their alpha to premultiply them, while alpha is summed as is.
          // For example, (255, 0, 0, 128) adds about 128 to r.
          const double alpha = p[3] / 255.0;
          r += p[0] * alpha, g += p[1] * alpha, b += p[2] * alpha, a += p[3];
          ++n;
        }
      if (n == 0) continue;
      // Divides by the pixel count, rounds by adding 0.5 and keeps the result in 0..255.
      auto byte = [n](double v) { return static_cast<std::uint32_t>(std::clamp(v / n + 0.5, 0.0, 255.0)); };
      out[std::size_t(ty) * side + tx] = byte(a) << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
    }
  }
  return out;
}

}  // namespace

// A linear search; it returns null for windows that are not icons, such as the tray's.
Icon* XDesk::State::icon_of(::Window w) {
  for (auto& icon : icons)
    if (icon.window == w) return &icon;
  return nullptr;
}

::Window XDesk::State::manager() const {
  // None while no tray owns the selection of this screen.
  return XGetSelectionOwner(display, tray_selection);
}

// The visual the tray asks its icons to use (an ARGB one under a compositor), else none.
std::optional<XVisualInfo> XDesk::State::manager_visual(::Window manager) {
  std::optional<XVisualInfo> found;
  if (auto ids = read_cardinals(display, manager, tray_visual, XA_VISUALID); !ids.empty()) {
    XVisualInfo want{};
    want.visualid = static_cast<VisualID>(ids[0]);
    int n = 0;
    if (XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &want, &n)) {
      if (n > 0) found = info[0];
      XFree(info);
    }
  }
  return found;
}

// Both the UTF-8 _NET_WM_NAME and the Latin-1 WM_NAME carry the tooltip text, so a tray reading
// either finds it.
void XDesk::State::set_name(::Window w, const std::string& text) {
  XChangeProperty(display, w, net_wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XStoreName(display, w, text.c_str());
}

// The window is created on the first dock only; later docks, after a new tray starts, reuse it and
// just send the request again. Without a tray this returns at once, and the icon waits for a
// MANAGER message.
void XDesk::State::dock(Icon& icon) {
  const ::Window manager_window = manager();
  if (manager_window == None) return;
  if (icon.window == 0) {
    XSetWindowAttributes attributes{};
    unsigned long mask = CWEventMask | CWBorderPixel;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                            PointerMotionMask | ExposureMask | StructureNotifyMask;
    attributes.border_pixel = 0;
    // A window with a non-default visual needs its own colormap and border pixel, or XCreateWindow
    // fails with BadMatch; hence CWBorderPixel in the mask from the start.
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
    // Created on the root at 24 by 24; the tray reparents and resizes it.
    icon.window = XCreateWindow(display, root, 0, 0, kIconSide, kIconSide, 0, icon.depth, InputOutput, icon.visual, mask, &attributes);
    // XEmbed version 0, mapped flag set.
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
  icon.manager = manager_window;
  send_client_message(display, manager_window, manager_window, tray_opcode,
                      {CurrentTime, kRequestDock, static_cast<long>(icon.window), 0, 0}, NoEventMask);
}

// Clears first, then draws the image on the largest centered square: a 24 by 32 slot gets side 24
// at offset (0, 4).
void XDesk::State::paint(Icon& icon) {
  XClearWindow(display, icon.window);
  if (!icon.settings.icon) return;
  const unsigned side = std::min(icon.width, icon.height);
  if (side == 0) return;
  auto pixels = scaled_premultiplied(*icon.settings.icon, side);
  // Always depth 32, matching the ARGB32 picture made from it, whatever the window's depth.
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
  // Over blends the premultiplied pixels onto the window's cleared background.
  XRenderComposite(display, PictOpOver, source, None, target, 0, 0, 0, 0, static_cast<int>((icon.width - side) / 2),
                   static_cast<int>((icon.height - side) / 2), side, side);
  XRenderFreePicture(display, source);
  XRenderFreePicture(display, target);
  XFreePixmap(display, pixmap);
}

// Enter, move and leave come in with Button1 and down false, so they report the left button, up.
void XDesk::State::tray_event(const Icon& icon, TrayIconEvent::Kind kind, unsigned x_button, bool down, int x, int y) {
  if (!sink) return;
  TrayIconEvent event;
  event.kind = kind;
  event.button = button_of(x_button);
  event.state = down ? TrayIconEvent::ButtonState::down : TrayIconEvent::ButtonState::up;
  event.position = {static_cast<double>(x), static_cast<double>(y)};
  event.id = icon.settings.id;
  sink->tray_event(event);
}

// Popup windows are checked first because they are not icons; then tray arrivals and departures,
// then the icons' own events.
void XDesk::State::handle(XEvent& event) {
  if (menu && event.xany.window == menu->window) return menu_input(event);
  if (tooltip && event.xany.window == tooltip->window) {
    if (event.type == Expose && event.xexpose.count == 0) paint(*tooltip);
    return;
  }
  // A MANAGER message carries the selection atom in data.l[1] and the new owner in data.l[2].
  // Icons already embedded by that owner are skipped.
  if (event.type == ClientMessage && event.xclient.window == root && event.xclient.message_type == manager_atom &&
      static_cast<Atom>(event.xclient.data.l[1]) == tray_selection) {
    // A system tray has started: every icon that waits for one docks now.
    for (auto& icon : icons)
      if (icon.manager == 0 || icon.manager != static_cast<::Window>(event.xclient.data.l[2])) dock(icon);
    return;
  }
  // An icon whose tray was destroyed becomes undocked, so the next MANAGER message docks it again.
  if (event.type == DestroyNotify) {
    for (auto& icon : icons)
      if (icon.manager == event.xdestroywindow.window) icon.manager = 0;
    return;
  }
  Icon* icon = icon_of(event.xany.window);
  if (!icon) return;
  switch (event.type) {
    case ConfigureNotify:
      // The tray chooses the size; a repaint happens only when it really changes.
      if (icon->width != static_cast<unsigned>(event.xconfigure.width) ||
          icon->height != static_cast<unsigned>(event.xconfigure.height)) {
        icon->width = static_cast<unsigned>(event.xconfigure.width);
        icon->height = static_cast<unsigned>(event.xconfigure.height);
        paint(*icon);
      }
      break;
    case Expose:
      // Only the last event of an exposure series repaints, so the icon is drawn once.
      if (event.xexpose.count == 0) paint(*icon);
      break;
    case ButtonPress: {
      const unsigned b = event.xbutton.button;
      // Wheel buttons 4 and 5 produce no event.
      if (b < Button1 || b > Button3) break;
      tooltip_due.reset();
      destroy(tooltip);
      tray_event(*icon, TrayIconEvent::Kind::click, b, true, event.xbutton.x_root, event.xbutton.y_root);
      // Presses at 1000 and 1300 ms make a double click, sent after that press's click.
      // last_button goes to 0, so a third press at 1500 ms starts a new pair.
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
      // The menu opens on release, for the right button, or for the left when the menu opens on
      // left click.
      if (settings.menu && (b == Button3 || (b == Button1 && settings.menu_on_left_click)))
        open_menu(settings.id, *settings.menu, x, y);
      break;
    }
    case EnterNotify:
      tray_event(*icon, TrayIconEvent::Kind::enter, Button1, false, event.xcrossing.x_root, event.xcrossing.y_root);
      // The run loop shows the tooltip 500 ms after the pointer enters; motion does not restart
      // the delay, and a press or leaving cancels it.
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

}  // namespace deskview::desktop
