#include "deskview/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <string>
#include <thread>

#include "deskview/error.h"

namespace deskview {
namespace {
// Set on the pools' own threads, so that a runtime dropped from one of its own tasks does not
// wait for itself.
thread_local const void* current_pools = nullptr;

void run_task(const void* pools, const std::function<void()>& task) {
  current_pools = pools;
  try {
    task();
  } catch (const std::exception& e) {
    fatal(std::string("uncaught exception in a runtime task: ") + e.what());
  } catch (...) {
    fatal("uncaught exception in a runtime task");
  }
}
}  // namespace

struct Runtime::Pools {
  asio::thread_pool async_pool;
  asio::thread_pool blocking_pool;
  Pools(unsigned a, unsigned b) : async_pool(a ? a : 1), blocking_pool(b ? b : 1) {}
};

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(async_threads, blocking_threads)) {}

Runtime::~Runtime() {
  pools_->async_pool.stop();
  pools_->blocking_pool.stop();
  if (current_pools == pools_.get()) {
    // Joining from inside would deadlock: another thread waits for the pools' threads, which end
    // once their current task returns, and frees them.
    std::thread([pools = pools_.release()] {
      pools->async_pool.join();
      pools->blocking_pool.join();
      delete pools;
    }).detach();
    return;
  }
  pools_->async_pool.join();
  pools_->blocking_pool.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(pools_->async_pool, [pools = pools_.get(), task = std::move(task)] { run_task(pools, task); });
}

void Runtime::post_blocking(std::function<void()> task) {
  asio::post(pools_->blocking_pool, [pools = pools_.get(), task = std::move(task)] { run_task(pools, task); });
}

}  // namespace deskview
