// Threads with a chosen stack: the body runs there, named, with at least the stack asked for,
// and the caller waits for it.
#include <gtest/gtest.h>

#include <pthread.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <thread>

#include "deskview/thread.h"

namespace deskview {
namespace {

TEST(SizedThreadTest, RunsTheBodyOnANamedThreadWithTheStackAskedFor) {
  constexpr std::size_t kStack = 24 * 1024 * 1024;  // above any usual default
  std::thread::id caller = std::this_thread::get_id(), runner;
  std::size_t stack = 0;
  char name[16] = {};
  auto ran = run_on_sized_thread("a-long-thread-name-cut", kStack, [&] {
    runner = std::this_thread::get_id();
    pthread_getname_np(pthread_self(), name, sizeof name);
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    stack = high - low;
#else
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
#endif
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(runner, std::thread::id{});
  EXPECT_NE(runner, caller);
  EXPECT_GE(stack, kStack);
  EXPECT_EQ(std::string(name), "a-long-thread-n");
}

TEST(SizedThreadTest, AStackTheSystemRefusesIsReportedWithoutRunning) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows rounds every stack size up to its own minimum and refuses none";
#endif
  bool ran_body = false;
  auto ran = run_on_sized_thread("tiny", 1, [&] { ran_body = true; });
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran.error().empty());
  EXPECT_FALSE(ran_body);
}

}  // namespace
}  // namespace deskview
