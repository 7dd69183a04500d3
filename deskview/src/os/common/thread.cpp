/*
 * Two thin entry points over os::start_thread. run_on_sized_thread waits for the body to finish;
 * start_sized_thread leaves it running on its own.
 */
#include "thread_start.h"

namespace deskview {

Result<void> run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                                 std::function<void()> body) {
  return os::start_thread(name, stack_bytes, std::move(body), true);
}

Result<void> start_sized_thread(std::string_view name, std::size_t stack_bytes,
                                std::function<void()> body) {
  return os::start_thread(name, stack_bytes, std::move(body), false);
}

}  // namespace deskview
