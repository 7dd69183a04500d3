// Threads with a chosen stack: the body runs there, named, with at least the stack asked for,
// and the caller waits for it, or lets it run on its own.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "deskview/thread.h"

namespace deskview {
namespace {

// The running thread's name as the system keeps it.
std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR wide = nullptr;
  if (!get || FAILED(get(::GetCurrentThread(), &wide))) return {};
  std::string name;
  for (const wchar_t* c = wide; *c; ++c) name.push_back(static_cast<char>(*c));  // ASCII names only
  ::LocalFree(wide);
  return name;
#else
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

TEST(SizedThreadTest, RunsTheBodyOnANamedThreadWithTheStackAskedFor) {
  constexpr std::size_t kStack = 24 * 1024 * 1024;  // above any usual default
  std::thread::id caller = std::this_thread::get_id(), runner;
  std::size_t stack = 0;
  std::string name;
  auto ran = run_on_sized_thread("a-long-thread-name-cut", kStack, [&] {
    runner = std::this_thread::get_id();
    name = current_thread_name();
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
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_NE(runner, std::thread::id{});
  EXPECT_NE(runner, caller);
  EXPECT_GE(stack, kStack);
#ifdef _WIN32
  EXPECT_EQ(name, "a-long-thread-name-cut");  // Windows keeps the whole name
#else
  EXPECT_EQ(name, "a-long-thread-n");
#endif
}

TEST(SizedThreadTest, AStartedThreadRunsOnItsOwnWhileTheCallerGoesOn) {
  // Shared with the thread, which may still be ending when the test is over.
  auto go = std::make_shared<std::promise<void>>();
  auto seen = std::make_shared<std::promise<std::string>>();
  auto result = seen->get_future();
  // The body waits for the caller, which only a thread left to run on its own allows.
  auto started = start_sized_thread("on-its-own", 4 * 1024 * 1024, [go, seen, release = go->get_future().share()] {
    release.wait();
    seen->set_value(current_thread_name());
  });
  ASSERT_TRUE(started) << started.error();
  go->set_value();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), "on-its-own");
}

TEST(SizedThreadTest, AStackTheSystemRefusesIsReportedWithoutRunning) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows rounds every stack size up to its own minimum and refuses none";
#endif
  bool ran_body = false;
  auto ran = run_on_sized_thread("tiny", 1, [&] { ran_body = true; });
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran.error().message.empty());
  EXPECT_FALSE(ran_body);
}

}  // namespace
}  // namespace deskview
