#pragma once
// The asynchronous runtime: a small pool for asynchronous command bodies and a separate pool for
// blocking work, so that a long dialog or file task never starves the async workers.
#include <functional>
#include <future>
#include <memory>

namespace deskview {

class Runtime {
 public:
  Runtime(unsigned async_threads, unsigned blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);

  template <class F>
  auto spawn_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto future = task->get_future();
    post_blocking([task] { (*task)(); });
    return future;
  }

 private:
  void post_blocking(std::function<void()> task);
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

}  // namespace deskview
