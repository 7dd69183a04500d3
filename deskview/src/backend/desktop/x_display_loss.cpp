#include "x_display_loss.h"

#include <map>
#include <mutex>

namespace deskview::desktop {

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, std::function<void()>>& registry() {
  static std::map<Display*, std::function<void()>> r;
  return r;
}

int connection_lost(Display* display) {
  display_lost(display);
  return 0;
}

// Called by Xlib after the handler above returns: returning here leaves the connection dead
// instead of ending the process. Every connection this program opens has it, also once
// forgotten (a loss met while it is being closed). Xlib takes the connection's application lock
// (XLockDisplay's) for the thread that met the loss and leaves it taken: any other thread's next
// call on the connection, closing it included, would wait for it for good. Giving it back lets
// every call fail at once, on every thread.
void leave_dead(Display* display, void*) { XUnlockDisplay(display); }

}  // namespace

void on_display_lost(Display* display, std::function<void()> lost) {
  static std::once_flag installed;
  std::call_once(installed, [] { XSetIOErrorHandler(connection_lost); });
  {
    std::lock_guard lock(registry_mutex());
    registry()[display] = std::move(lost);
  }
  XSetIOErrorExitHandler(display, leave_dead, nullptr);
}

void display_lost(Display* display) {
  std::function<void()> lost;
  {
    std::lock_guard lock(registry_mutex());
    if (auto it = registry().find(display); it != registry().end()) {
      lost = std::move(it->second);
      it->second = nullptr;
    }
  }
  if (lost) lost();
}

void forget_display(Display* display) {
  std::lock_guard lock(registry_mutex());
  registry().erase(display);
}

}  // namespace deskview::desktop
