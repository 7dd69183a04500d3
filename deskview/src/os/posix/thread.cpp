/*
 * Starts a named POSIX thread with a chosen stack size. start_thread hands a heap ThreadStart to
 * thread_entry, which takes ownership, names the thread and runs the body. With joined set the
 * caller blocks until the body returns; otherwise the thread is detached.
 */
#include "deskview/error.h"
#include "thread_start.h"

#include <pthread.h>

#include <memory>

#include "posix_support.h"

namespace deskview {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_entry(void* raw) {
  // Owning the record here frees it when the body returns, so start_thread must not touch it once
  // pthread_create has succeeded.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  // Linux keeps 15 bytes of a thread name; a longer one would be refused outright.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

namespace os {

Result<void> start_thread(std::string_view name, std::size_t stack_bytes,
                          std::function<void()> body, bool joined) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), std::string(name)});
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return make_error(posix::error_text(rc));
  // A stack size the system refuses, such as one below its minimum, leaves rc nonzero, and no
  // thread is created.
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (rc == 0 && !joined) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attributes, &thread_entry, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return make_error(posix::error_text(rc));
  start.release();  // the thread owns it now
  if (joined) pthread_join(thread, nullptr);
  return {};
}

}  // namespace os
}  // namespace deskview
