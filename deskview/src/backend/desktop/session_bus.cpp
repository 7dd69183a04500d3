/*
 * Runs the sd-bus connection on its own ServiceThread. run opens the user bus and reports the
 * result to open. It then loops: it runs posted tasks, drains sd_bus_process until nothing is
 * left, and polls the wake eventfd together with the bus fd. Once processing fails, broken_ is
 * set, later tasks get a null bus, and the loop only waits for wakes.
 */
#include "session_bus.h"

#include <poll.h>

#include <cstring>
#include <ctime>

namespace deskview::desktop {

std::string bus_error_text(const sd_bus_error* error, int r) {
  if (error && sd_bus_error_is_set(error) && error->message) return error->message;
  // r follows the negative-errno convention, so its sign is dropped.
  return std::strerror(r < 0 ? -r : r);
}

Result<std::unique_ptr<SessionBus>> SessionBus::open() {
  std::unique_ptr<SessionBus> bus(new SessionBus());
  auto started = bus->service_.start("deskview-bus", [raw = bus.get()](std::promise<std::string> opened) {
    raw->run(std::move(opened));
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return bus;
}

SessionBus::~SessionBus() { service_.stop(); }

void SessionBus::post(std::function<void(sd_bus*)> task) {
  service_.post([this, task = std::move(task)] { task(broken_ ? nullptr : bus_); });
}

void SessionBus::run(std::promise<std::string> opened) {
  int r = sd_bus_open_user_with_description(&bus_, "deskview");
  if (r < 0) {
    bus_ = nullptr;
    opened.set_value("no session bus: " + std::string(std::strerror(-r)));
    return;
  }
  opened.set_value({});

  for (;;) {
    bool stop;
    for (auto& task : service_.take(stop)) task();
    if (stop) break;

    if (!broken_) {
      // A positive result means more work may be pending, so the loop goes round again before
      // polling.
      r = sd_bus_process(bus_, nullptr);
      if (r < 0) broken_ = true;
      else if (r > 0) continue;
    }

    pollfd fds[2] = {{service_.wake_fd(), POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    if (!broken_) {
      fds[1].fd = sd_bus_get_fd(bus_);
      fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
        // sd-bus gives an absolute monotonic time in microseconds. It is rounded up to whole
        // milliseconds and capped at 60 s; for example, 1500 µs ahead gives 2 ms.
        timeout_ms = until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60000));
      }
    }
    poll(fds, broken_ ? 1 : 2, timeout_ms);
    if (fds[0].revents & POLLIN) service_.clear_wake();
  }
  kept_.clear();  // exported objects go before the connection that carries them
  // Flushing first lets the last calls (a released name) reach the bus before we hang up.
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

}  // namespace deskview::desktop
