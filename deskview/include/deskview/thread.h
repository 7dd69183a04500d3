#pragma once
// Threads with a chosen stack, for work that needs more room than a platform's default gives.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace deskview {

// Runs `body` on a new thread named `name` (cut to what the system keeps) with a stack of
// `stack_bytes`, and waits for it to finish. Fails with the system's text, without running
// `body`, when the thread cannot be made.
std::expected<void, std::string> run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                                                     std::function<void()> body);

}  // namespace deskview
