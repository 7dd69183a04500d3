/*
 * Runs a callable on a new POSIX thread with a requested stack size and a name, and blocks until
 * that thread ends. If the attributes cannot be set up, the stack size is refused or the thread
 * cannot be created, the body never runs and the strerror text is returned.
 */
#include "deskview/thread.h"

#include <pthread.h>

#include <cstring>

namespace deskview {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_entry(void* raw) {
  auto* start = static_cast<ThreadStart*>(raw);
  // Linux keeps 15 bytes of a thread name; a longer one would be refused outright.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                                                     std::function<void()> body) {
  // The start record lives on this frame, and the thread reads it through a pointer; the join
  // below waits until the thread is done with it.
  ThreadStart start{std::move(body), std::string(name)};
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attributes, &thread_entry, &start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace deskview
