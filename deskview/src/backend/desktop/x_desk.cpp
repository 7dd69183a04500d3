// XDesk: the thread that owns the display connection, and the tasks the rest of the program
// posts to it.
#include "x_desk.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
  desk->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (desk->wake_fd_ < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
  std::promise<std::string> opened;
  auto result = opened.get_future();
  desk->thread_ = std::thread([raw = desk.get(), opened = std::move(opened)]() mutable { raw->run(std::move(opened)); });
  if (std::string failure = result.get(); !failure.empty()) {
    desk->thread_.join();
    return make_error(std::move(failure));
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
    if (fds[1].revents & (POLLHUP | POLLERR)) {
      display_lost(s.display);
      break;
    }
  }
  s.close();
}

}  // namespace deskview::desktop
