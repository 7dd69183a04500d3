#pragma once
// The one place each system makes a thread; deskview/thread.h is built on it.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "deskview/error.h"
#include "deskview/thread.h"

namespace deskview::os {

// Starts `body` on a new thread named `name` with a stack of `stack_bytes`. Joined, the caller
// waits for its end; otherwise the thread runs on its own. Fails with the system's text, without
// running `body`, when the thread cannot be made.
Result<void> start_thread(std::string_view name, std::size_t stack_bytes,
                          std::function<void()> body, bool joined);

}  // namespace deskview::os
