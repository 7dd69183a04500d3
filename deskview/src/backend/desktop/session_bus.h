#pragma once
// The user's session bus, owned by one thread of its own. sd-bus connections are not safe to share
// between threads, so everything that touches the connection runs on that thread as a posted task;
// the bus thread also answers the calls the desktop makes to the objects we export (tray clicks).
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deskview/error.h"
#include "service_thread.h"

namespace deskview::desktop {

class SessionBus {
 public:
  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) on a new
  // bus thread; answers why not when there is none.
  static Result<std::unique_ptr<SessionBus>> open();
  ~SessionBus();  // closes the connection, which drops every name and object we own
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Runs `task` on the bus thread. The connection passed is null once it has broken.
  void post(std::function<void(sd_bus*)> task);

  // Runs `task` on the bus thread and waits for its answer at most `limit`.
  template <class T>
  std::optional<T> ask(std::function<T(sd_bus*)> task, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    post([promise, task = std::move(task)](sd_bus* bus) { promise->set_value(task(bus)); });
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  // Keeps `object` (an exported object) until the connection closes. Bus thread only.
  void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

  // Whether the connection broke (the bus went away); a broken bus is replaced by a new one.
  bool broken() const { return broken_.load(); }

 private:
  SessionBus() = default;
  void run(std::promise<std::string> opened);

  sd_bus* bus_ = nullptr;
  std::atomic<bool> broken_{false};
  std::vector<std::shared_ptr<void>> kept_;
  ServiceThread service_;
};

// The text of a failed sd-bus call: the bus error's message when there is one, else errno's text.
std::string bus_error_text(const sd_bus_error* error, int r);

}  // namespace deskview::desktop
