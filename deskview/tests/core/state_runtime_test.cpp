#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "deskview/runtime.h"
#include "deskview/state.h"

namespace deskview {
namespace {

struct Clock {
  int value;
};
struct Counter {
  std::atomic<int> hits{0};
  Counter() = default;
  Counter(Counter&& other) noexcept : hits(other.hits.load()) {}
};

TEST(ManagedState, OneValuePerTypeFirstOneStays) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<Clock>(), nullptr);
  EXPECT_TRUE(registry.manage(Clock{1}));
  EXPECT_FALSE(registry.manage(Clock{2}));
  ASSERT_NE(registry.try_get<Clock>(), nullptr);
  EXPECT_EQ(registry.try_get<Clock>()->value, 1);
  // Another type is another slot.
  EXPECT_TRUE(registry.manage(Counter{}));
  EXPECT_EQ(registry.try_get<Clock>()->value, 1);
}

TEST(ManagedState, SameValueSeenFromEveryThread) {
  StateRegistry registry;
  ASSERT_TRUE(registry.manage(Counter{}));
  Counter* first = registry.try_get<Counter>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        Counter* c = registry.try_get<Counter>();
        ASSERT_EQ(c, first);
        c->hits++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(first->hits.load(), 8000);
}

TEST(Runtime, BlockingWorkDoesNotStarveAsyncTasks) {
  Runtime runtime(2, 2);
  // A future, not std::latch: the latch's wait in the mingw-w64 standard library can miss its
  // wake-up under load and hang the test on its own.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Both blocking threads are held...
  auto b1 = runtime.spawn_blocking([released] { released.wait(); return 1; });
  auto b2 = runtime.spawn_blocking([released] { released.wait(); return 2; });
  // ...and async tasks still run.
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) runtime.spawn([&] { ran++; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ran.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran.load(), 4);
  release.set_value();
  EXPECT_EQ(b1.get() + b2.get(), 3);
}

TEST(Runtime, SpawnBlockingCarriesResultsAndExceptions) {
  Runtime runtime(1, 1);
  EXPECT_EQ(runtime.spawn_blocking([] { return std::string("done"); }).get(), "done");
  auto failing = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, DroppedFromItsOwnTaskDoesNotHang) {
  auto runtime = std::make_shared<Runtime>(1, 1);
  std::promise<void> done;
  auto* raw = runtime.get();
  raw->spawn([owned = std::move(runtime), &done]() mutable {
    owned.reset();  // the last owner goes on a pool thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace deskview
