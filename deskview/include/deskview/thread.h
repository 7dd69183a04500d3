#pragma once
// Threads with a chosen stack and name, for work that needs more room than a platform's default
// gives. Made by the OS layer.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "deskview/error.h"

namespace deskview {

// Runs `body` on a new thread named `name` (cut to what the system keeps) with a stack of
// `stack_bytes`, and waits for it to finish. Fails with the system's text, without running
// `body`, when the thread cannot be made.
Result<void> run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                                 std::function<void()> body);

// The same thread, left to run on its own: answers once it has been started.
Result<void> start_sized_thread(std::string_view name, std::size_t stack_bytes,
                                std::function<void()> body);

}  // namespace deskview
