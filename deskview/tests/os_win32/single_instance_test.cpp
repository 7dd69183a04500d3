#include "deskview/os/single_instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "deskview/os/process.h"
#include "win32_test_support.h"

namespace deskview::os {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string unique_key(const char* what) {
  const std::wstring unique = testing::unique_name(L"");
  return "org.deskview.test." + std::string(what) + "." + std::string(unique.begin(), unique.end());
}

ProcessOptions launch(const std::string& key, std::vector<std::string> more = {}) {
  ProcessOptions o;
  o.program = WEMLO_OS_TEST_CHILD;
  o.arguments = {"claim", key};
  o.arguments.insert(o.arguments.end(), more.begin(), more.end());
  o.no_window = true;
  return o;
}

int run(const ProcessOptions& options) {
  auto p = start_process(options);
  EXPECT_TRUE(p.has_value()) << p.error();
  if (!p) return -1;
  const auto status = p->wait_for(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << "the launch did not end";
  if (!status) {
    (void)p->kill();
    return -1;
  }
  return status->code;
}

// What the running instance was handed, collected on the server's thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HandOver> hand_overs;

  // Serves `server`: each hand-over is kept and answered at once.
  void collect_from(InstanceServer& server) {
    server.serve([this](HandOver hand_over, std::function<void()> answer) {
      {
        std::lock_guard lock(mutex);
        hand_overs.push_back(std::move(hand_over));
      }
      changed.notify_all();
      answer();
    });
  }
};

std::unique_ptr<InstanceServer> claim_here(const std::string& key) {
  auto claimed = claim_instance(key);
  EXPECT_TRUE(claimed.has_value()) << claimed.error();
  if (!claimed || !std::holds_alternative<std::unique_ptr<InstanceServer>>(*claimed)) return nullptr;
  return std::move(std::get<std::unique_ptr<InstanceServer>>(*claimed));
}

TEST(Win32SingleInstance, LaterLaunchHandsItsArgumentsAndFolderOver) {
  TempFolder root;
  const std::string key = unique_key("hand-over");
  auto server = claim_here(key);
  ASSERT_NE(server, nullptr);
  Received received;
  received.collect_from(*server);

  ProcessOptions later = launch(key, {"кириллица ✓", "two words", ""});
  later.working_directory = root.path();
  EXPECT_EQ(run(later), 0) << "the later launch did not hand over";

  std::unique_lock lock(received.mutex);
  ASSERT_TRUE(received.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !received.hand_overs.empty(); }));
  const HandOver& got = received.hand_overs.front();
  ASSERT_EQ(got.args.size(), 6u);
  EXPECT_TRUE(got.args[0].ends_with("deskview_os_test_child.exe")) << got.args[0];
  EXPECT_EQ(std::vector<std::string>(got.args.begin() + 1, got.args.end()),
            (std::vector<std::string>{"claim", key, "кириллица ✓", "two words", ""}));
  EXPECT_EQ(got.working_dir, root.text());
}

TEST(Win32SingleInstance, OtherKeysAndEndedInstancesDoNotBlock) {
  const std::string key = unique_key("keys");
  auto server = claim_here(key);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(run(launch(unique_key("other"))), 2) << "another key was not free";

  // An instance killed while it holds its key lets it go.
  const std::string abandoned = unique_key("abandoned");
  auto holder = start_process(launch(abandoned, {"hold"}));
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // The holder has claimed once a later launch is turned away by it.
  bool held = false;
  for (int i = 0; i < 200 && !held; ++i) {
    held = run(launch(abandoned)) == 0;
    if (!held) ::Sleep(50);
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(holder->kill().has_value());
  holder->wait();
  EXPECT_EQ(run(launch(abandoned)), 2) << "the key of a killed instance stayed taken";

  server.reset();
  EXPECT_EQ(run(launch(key)), 2) << "the key stayed taken after its instance let go";
}

TEST(Win32SingleInstance, AnInstanceThatDoesNotAnswerStillEndsTheLaterLaunch) {
  const std::string key = unique_key("silent");
  auto server = claim_here(key);
  ASSERT_NE(server, nullptr);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(launch(key)), 0);
  // Its pipe exists from the claim on: the later launch waits for an answer, up to the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHandOverLimit + std::chrono::seconds(5));
}

// A process that squats on the key's pipe name, started and waited for until it is in place.
struct Squatter {
  Process process;
  std::string placed;  // "alone" or "beside"
};

Squatter squat(const char* mode, const std::string& key, const TempFolder& folder) {
  ProcessOptions o;
  o.program = WEMLO_OS_TEST_CHILD;
  const fs::path ready = folder.path() / "ready";
  o.arguments = {mode, key, folder.text(u8"ready")};
  o.no_window = true;
  auto p = start_process(o);
  EXPECT_TRUE(p.has_value()) << p.error();
  Squatter squatter;
  if (!p) return squatter;
  squatter.process = std::move(*p);
  for (int i = 0; i < 400 && !fs::exists(ready); ++i) {
    if (squatter.process.try_wait()) break;
    ::Sleep(25);
  }
  squatter.placed = folder.read(u8"ready");
  return squatter;
}

// Any process of the session can make a pipe of any name: one made before the instance is an
// error for the instance, not a name it shares, and a later launch hands nothing to a pipe the
// running instance does not serve itself.
TEST(Win32SingleInstance, ASquattedPipeIsAnErrorNotAHandOver) {
  {
    TempFolder folder;
    const std::string key = unique_key("squatted");
    Squatter squatter = squat("squat", key, folder);
    ASSERT_EQ(squatter.placed, "alone\n");
    auto claimed = claim_instance(key);
    EXPECT_FALSE(claimed.has_value()) << "the instance shares its pipe name with a squatter";
    if (!claimed) {
      EXPECT_NE(claimed.error().message.find("taken"), std::string::npos) << claimed.error();
    }
    (void)squatter.process.kill();
    squatter.process.wait();
  }
  {
    TempFolder folder;
    const std::string key = unique_key("beside");
    auto server = claim_here(key);
    ASSERT_NE(server, nullptr);
    Received received;
    received.collect_from(*server);
    Squatter squatter = squat("squat-beside", key, folder);
    ASSERT_FALSE(squatter.placed.empty()) << "the squatter could not make its pipe";
    // Met by the squatter, the later launch refuses with an error instead of handing over.
    EXPECT_EQ(run(launch(key)), 3) << "the later launch handed its arguments to the squatter";
    (void)squatter.process.kill();
    squatter.process.wait();
  }
}

TEST(Win32SingleInstance, AnswersLateOrNeverDoNotHoldTheServer) {
  const std::string key = unique_key("late");
  auto server = claim_here(key);
  ASSERT_NE(server, nullptr);
  std::mutex mutex;
  std::vector<std::function<void()>> answers;
  server->serve([&](HandOver, std::function<void()> answer) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
  });
  // Two later launches side by side, neither answered until both were handed over.
  auto first = start_process(launch(key));
  auto second = start_process(launch(key));
  ASSERT_TRUE(first.has_value() && second.has_value());
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mutex);
      if (answers.size() == 2) break;
    }
    ::Sleep(25);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(answers.size(), 2u);
    for (auto& answer : answers) answer();
  }
  EXPECT_EQ(first->wait().code, 0);
  EXPECT_EQ(second->wait().code, 0);
  // An answer given after the server is gone is harmless.
  server.reset();
  std::lock_guard lock(mutex);
  for (auto& answer : answers) answer();
}

}  // namespace
}  // namespace deskview::os
