/*
 * Wraps one worker thread with an eventfd wake, a mutex-guarded task queue and a stop flag. start
 * blocks until the body reports its opening result through a promise. post queues a task and
 * writes the eventfd; the owner's loop polls wake_fd, then calls clear_wake and take. stop sets
 * the flag, wakes the thread and waits for the body to return.
 */
#include "service_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "deskview/thread.h"

namespace deskview::desktop {
namespace {

// As much as a thread gets on Linux when none is asked for (the usual 8 MiB stack limit).
constexpr std::size_t kServiceThreadStackBytes = 8 * 1024 * 1024;

}  // namespace

Result<void> ServiceThread::start(std::string_view name, std::function<void(std::promise<std::string> opened)> body) {
  // Non-blocking, so neither the read nor the write can stall. Eventfd counts add up, so several
  // wakes are cleared by one read.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
  // The thread holds its own ends of both answers, so that answering never touches this object.
  auto opened = std::make_shared<std::promise<std::string>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto answer = opened->get_future();
  ended_ = ended->get_future();
  auto started = start_sized_thread(name, kServiceThreadStackBytes, [body = std::move(body), opened, ended] {
    body(std::move(*opened));
    ended->set_value();
  });
  if (!started) {
    ended_ = {};
    return started;
  }
  // After a failed opening the body returns; waiting on ended_ makes sure the thread has finished
  // before the error goes back to the caller.
  if (std::string failure = answer.get(); !failure.empty()) {
    ended_.wait();
    return make_error(std::move(failure));
  }
  return {};
}

void ServiceThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // ended_ is invalid when start was never called or the thread failed to start.
  if (ended_.valid()) ended_.wait();
  ended_ = {};
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void ServiceThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake();
}

std::vector<std::function<void()>> ServiceThread::take(bool& stop) {
  std::vector<std::function<void()>> tasks;
  std::lock_guard lock(mutex_);
  tasks.swap(tasks_);
  stop = stopping_;
  return tasks;
}

void ServiceThread::clear_wake() {
  std::uint64_t count;
  (void)!read(wake_fd_, &count, sizeof count);
}

void ServiceThread::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

}  // namespace deskview::desktop
