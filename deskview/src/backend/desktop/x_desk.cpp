// XDesk: the thread that owns the display connection, and the tasks the rest of the program
// posts to it.
#include "x_desk.h"

#include <poll.h>

#include <thread>

#include "x_desk_state.h"
#include "x_display_loss.h"

namespace deskview::desktop {
namespace {

// A request about a window that has just gone (a tray that quit) is no reason to end the
// program, which is what Xlib's own handler does.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

void XDesk::State::close() {
  close_menu();
  destroy(tooltip);
  // Destroying an embedded window is how an icon leaves the tray.
  for (auto& icon : icons)
    if (icon.window) XDestroyWindow(display, icon.window);
  icons.clear();
  if (font) XftFontClose(display, font);
  forget_display(display);
  XCloseDisplay(display);
  display = nullptr;
}

Result<std::unique_ptr<XDesk>> XDesk::open(EventSink& sink) {
  static const bool threads = XInitThreads() != 0;  // other threads of the program may use Xlib too
  (void)threads;
  std::unique_ptr<XDesk> desk(new XDesk());
  desk->sink_ = &sink;
  auto started = desk->service_.start("deskview-xdesk", [raw = desk.get()](std::promise<std::string> opened) {
    raw->run(std::move(opened));
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return desk;
}

XDesk::~XDesk() { service_.stop(); }

void XDesk::post(std::function<void(State&)> task) {
  service_.post([this, task = std::move(task)] { task(*state_); });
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
  // Without its display no window of the program can be shown any more: the program is told as
  // when its engine is lost, from another thread (this one may hold the connection's lock).
  on_display_lost(s.display, [sink = sink_] {
    if (sink) std::thread([sink] { sink->engine_lost({}); }).detach();
  });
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
    bool stop;
    for (auto& task : service_.take(stop)) task();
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
    pollfd fds[2] = {{service_.wake_fd(), POLLIN, 0}, {ConnectionNumber(s.display), POLLIN, 0}};
    poll(fds, 2, timeout_ms);
    if (fds[0].revents & POLLIN) service_.clear_wake();
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      display_lost(s.display);
      break;
    }
  }
  s.close();
}

}  // namespace deskview::desktop
