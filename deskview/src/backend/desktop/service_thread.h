#pragma once
// A thread of its own for one desktop connection (the X display, the session bus): it opens the
// connection, says whether that worked, then runs the tasks the rest of the program posts to it
// beside the connection's own work, until it is asked to stop. The loop is the owner's; this
// holds what every such loop needs around it: the thread, the wake, the queue and the stop.
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/error.h"

namespace deskview::desktop {

class ServiceThread {
 public:
  ServiceThread() = default;
  ~ServiceThread() { stop(); }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Runs `body` on a new thread named `name` and waits for its opening answer: empty once the
  // connection is open, else why not (then `body` returns and that text is the failure).
  Result<void> start(std::string_view name, std::function<void(std::promise<std::string> opened)> body);

  // Asks the thread to stop, wakes it and waits until its body has returned. An owner calls this
  // first in its destructor, while everything the loop uses is still there.
  void stop();

  // Queues `task` for the thread and wakes it; nothing is queued once the thread is stopping.
  void post(std::function<void()> task);

  // On the thread: the tasks posted since the last call, and whether to stop after running them.
  std::vector<std::function<void()>> take(bool& stop);
  // On the thread: what to poll for a wake, and what to call once it is readable.
  int wake_fd() const { return wake_fd_; }
  void clear_wake();

 private:
  void wake();

  int wake_fd_ = -1;
  std::future<void> ended_;
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
  bool stopping_ = false;
};

}  // namespace deskview::desktop
