// Start-up installation of a staged update on a real update folder, with packages signed by the
// minisign tool and a real start of the package; and the setup hook's entry point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "staged_install.h"
#include "start_updates.h"
#include "test_support.h"
#include "update_files.h"

namespace wemlo::desktop {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The package URL that stage() records by default; it has the one accepted form.
const std::string package_url =
    "https://" + std::string(UPDATE_SITE_HOST) + "/site-assets/0123456789abcdef0123/Wemlo-update.exe";

TEST(LaunchParameters, QuotingOfForwardedArguments) {
  EXPECT_EQ(Updater::launch_parameters({}), "/S /UPDATE /R /ARGS");
  EXPECT_EQ(Updater::launch_parameters({""}), "/S /UPDATE /R /ARGS \"\"");
  struct Case {
    std::string arg, quoted;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"a b", "\"a b\""},
                                         {"a\tb", "\"a\tb\""},
                                         {"/flag", "\"/flag\""},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         {"x\"y", "x\\\"y"},
                                         {"C:\\dir\\", "C:\\dir\\"},
                                         {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
                                         {"a\\\\\"b", "a\\\\\\\\\\\"b"}}) {
    EXPECT_EQ(Updater::quote_argument(c.arg), c.quoted) << c.arg;
    // And the package's own command-line reading gives the argument back.
    EXPECT_EQ(deskview::os::split_command_line(Updater::quote_argument(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
}

// The key pair and the seams holding a config for that key are made once per suite. Each test gets
// its own TempDir with updates and tmp folders, and a host whose exit callbacks only record
// events.
class StagedInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    key_ = test::make_key_pair(keys_->path(), "release");
    seams_ = new UpdateTestSeams;
    seams_->updater_config_text = test::config_text_for(key_);
    // Should an update thread started here ever reach its first check, it finds nobody at home.
    seams_->network.connect_to = {std::string(UPDATE_SITE_HOST) + ":443:127.0.0.1:" +
                                  std::to_string(test::free_loopback_port())};
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    folder_ = dir_.path() / "updates";
    fs::create_directory(folder_);
    fs::create_directory(dir_.path() / "tmp");
    // 0.1.7 as the running version makes the staged 0.2.0 newer, while staged 0.1.7 and 0.1.6 are
    // not.
    host_.current_version = "0.1.7";
    host_.test_seams = seams_;
    host_.before_exit = [this] { events_.push_back("before_exit"); };
    // Only recorded, so a handover does not end the test process.
    host_.exit_process = [this](int code) { events_.push_back("exit " + std::to_string(code)); };
  }

  // The package: a script that writes its arguments, NUL-separated, beside the update folder. It
  // stands for the installer; nothing about it is checked at start-up but its signature.
  std::string script_package() {
    return "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + (dir_.path() / "launched").string() + "'\n";
  }

  // Signs the bytes with the text "version:" plus signed_version, or plus version when
  // signed_version is empty, so a signature can name another version than the record. Then writes
  // pending.json with version, url and signature, and package.bin with the same bytes.
  void stage(const std::string& bytes, const std::string& version = "0.2.0", std::string url = package_url,
             std::string signed_version = "") {
    auto file = dir_.path() / "package.src";
    test::write_text(file, bytes);
    auto sig = test::sign(key_, file, "version:" + (signed_version.empty() ? version : signed_version));
    nlohmann::json record = {{"version", version}, {"url", url}, {"signature", sig}};
    test::write_text(folder_ / "pending.json", record.dump());
    test::write_text(folder_ / "package.bin", bytes);
  }

  StagedInstall install() {
    // TMPDIR points into the test folder, so the temporary copy of the package lands where the
    // test can look for it.
    test::ScopedEnv tmp{{"TMPDIR", (dir_.path() / "tmp").c_str()}};
    return install_staged_update(host_, folder_);
  }

  // Waits up to 300 × 10 ms (about 3 s) for the script's output, then 50 ms more for its write to
  // finish. It then splits the text at each NUL. printf ends every argument with a NUL, so nothing
  // is left in cur, and an empty argument survives. If no file ever appears, the result is
  // nullopt.
  std::optional<std::vector<std::string>> launched_arguments() {
    auto file = dir_.path() / "launched";
    for (int i = 0; i < 300 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fs::exists(file)) return std::nullopt;
    std::vector<std::string> args;
    std::string text = test::read_text(file), cur;
    for (char c : text) {
      if (c == '\0') args.push_back(std::exchange(cur, ""));
      else cur.push_back(c);
    }
    return args;
  }

  static inline TempDir* keys_ = nullptr;
  static inline test::KeyPair key_;
  static inline UpdateTestSeams* seams_ = nullptr;  // outlives any update thread a test starts
  TempDir dir_;
  fs::path folder_;
  UpdateHost host_;
  std::vector<std::string> events_;
};

// Tries no arguments, one empty argument, and four that need quoting. After each handover, the
// marker is removed so that the next round stages 0.2.0 again from the same start.
TEST_F(StagedInstallTest, HandsAStagedPackageToItsInstallerOnce) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"a b", "/x", "q\"uote", "C:\\p\\"}}) {
    SCOPED_TRACE(args.size());
    fs::remove(dir_.path() / "launched");
    events_.clear();
    host_.arguments = args;
    stage(script_package());
    EXPECT_EQ(install(), StagedInstall::handed_over);
    EXPECT_EQ(events_, (std::vector<std::string>{"before_exit", "exit 0"}));
    std::vector<std::string> expected = {"/S", "/UPDATE", "/R", "/ARGS"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(launched_arguments(), expected);
    EXPECT_FALSE(fs::exists(folder_ / "pending.json"));
    EXPECT_EQ(test::read_text(folder_ / "package.bin"), script_package());  // kept
    EXPECT_EQ(test::read_text(folder_ / "attempted-version.txt"), "0.2.0");
    fs::remove(folder_ / "attempted-version.txt");
  }
  // The temporary ".exe" stays for the installer; it lives in a private folder.
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "tmp"))
    found = found || e.path().filename() == "Wemlo-update.exe";
  EXPECT_TRUE(found);
}

TEST_F(StagedInstallTest, AMarkerTooLongToReadIsWrittenAnew) {
  // The update check fetches past a marker it cannot read only because this holds.
  test::write_text(folder_ / "attempted-version.txt", std::string(4096, '9'));
  stage(script_package());
  EXPECT_EQ(install(), StagedInstall::handed_over);
  EXPECT_EQ(test::read_text(folder_ / "attempted-version.txt"), "0.2.0");
}

TEST_F(StagedInstallTest, APackageThatCannotBeStartedLeavesTheOldVersionRunning) {
  stage("MZ\x90\x00 not runnable here");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(install(), StagedInstall::not_installed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Wemlo update was not installed; starting the existing version\n");
  EXPECT_EQ(events_, std::vector<std::string>{"before_exit"});
  EXPECT_FALSE(fs::exists(folder_ / "pending.json"));
  EXPECT_EQ(test::read_text(folder_ / "attempted-version.txt"), "0.2.0");
}

// In every case the install neither starts a package nor calls the host, and the marker name keeps
// what it had. Only when pending.json is a directory holding an entry does that name stay in
// place.
TEST_F(StagedInstallTest, OutcomesThatInstallNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    StagedInstall outcome;
    bool pending_left;
  };
  const std::string pkg = script_package();
  // The oversized record is 65537 bytes. The over-long version is "0.2.0-" plus 123 letters, 129
  // characters in all.
  std::vector<Case> cases = {
      {"nothing staged", [] {}, StagedInstall::nothing_staged, false},
      {"package missing", [&] { stage(pkg); fs::remove(folder_ / "package.bin"); }, StagedInstall::dropped, false},
      {"same version as running", [&] { stage(pkg, "0.1.7"); }, StagedInstall::dropped, false},
      {"older version", [&] { stage(pkg, "0.1.6"); }, StagedInstall::dropped, false},
      {"package URL on another host",
       [&] { stage(pkg, "0.2.0", "https://elsewhere.example/site-assets/0123456789abcdef0123/Wemlo-update.exe"); },
       StagedInstall::dropped, false},
      {"package replaced", [&] { stage(pkg); test::write_text(folder_ / "package.bin", pkg + "#"); },
       StagedInstall::dropped, false},
      {"signature names another version", [&] { stage(pkg, "0.2.0", package_url, "0.2.1"); }, StagedInstall::dropped, false},
      {"record not JSON", [&] { stage(pkg); test::write_text(folder_ / "pending.json", "{"); }, StagedInstall::dropped, false},
      {"record too large", [&] { stage(pkg); test::write_text(folder_ / "pending.json", std::string(65537, ' ')); },
       StagedInstall::dropped, false},
      {"package is a link to a good package",
       [&] {
         // Moves the good package aside and links to it from package.bin. The link is dropped even
         // though it leads to the same signed bytes.
         stage(pkg);
         fs::rename(folder_ / "package.bin", dir_.path() / "real.bin");
         fs::create_symlink(dir_.path() / "real.bin", folder_ / "package.bin");
       },
       StagedInstall::dropped, false},
      {"attempted-version.txt is a directory",
       [&] { stage(pkg); fs::create_directory(folder_ / "attempted-version.txt"); }, StagedInstall::dropped, false},
      {"pending.json is a directory", [&] { fs::create_directories(folder_ / "pending.json" / "x"); },
       StagedInstall::dropped, true},
      {"attempted-version.txt is a named pipe",
       [&] {
         stage(pkg);
         // Opening a FIFO for writing blocks until a reader appears. The install drops the update
         // without blocking, and the FIFO is left as it was.
         ASSERT_EQ(::mkfifo((folder_ / "attempted-version.txt").c_str(), 0600), 0);
       },
       StagedInstall::dropped, false},
      {"version too long to record as attempted", [&] { stage(pkg, "0.2.0-" + std::string(123, 'a')); },
       StagedInstall::dropped, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty update folder and no output from the script.
    fs::remove_all(folder_);
    fs::remove(dir_.path() / "launched");
    fs::create_directory(folder_);
    events_.clear();
    c.prepare();
    // symlink_status does not follow links, so a missing name, a directory or a FIFO is compared
    // as it is, before and after the install.
    const auto attempted_before = fs::symlink_status(folder_ / "attempted-version.txt").type();
    EXPECT_EQ(install(), c.outcome);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(fs::exists(folder_ / "pending.json"), c.pending_left);
    // Nothing was recorded as attempted: whatever was at the name is still there, and only that.
    EXPECT_EQ(fs::symlink_status(folder_ / "attempted-version.txt").type(), attempted_before);
    EXPECT_FALSE(fs::exists(dir_.path() / "launched"));
  }
}

// start_updates checks the settings first. It then takes the update folder's lock, installs a
// staged update, and only then returns the lock. It returns nothing on invalid settings or a lock
// held elsewhere.
TEST_F(StagedInstallTest, StartUpdatesTakesTheLockThenInstalls) {
  auto data = dir_.path() / "ru.wemlo.desktop";
  // Invalid settings: nothing is created.
  UpdateHost invalid = host_;
  // Settings judged invalid by start_updates, so not even the data folder is created.
  static UpdateTestSeams invalid_seams{.updater_config_text = std::string("{\"enabled\":true}"), .network = {}};
  invalid.test_seams = &invalid_seams;
  EXPECT_FALSE(start_updates(data, invalid));
  EXPECT_FALSE(fs::exists(data));

  // Another process holds the lock: the staged update stays untouched.
  fs::create_directories(data / "updates");
  folder_ = data / "updates";
  stage(script_package());
  deskview::os::ProcessOptions o;
  // A helper process that takes the update folder's lock and then creates the ready file. The loop
  // waits up to 500 × 10 ms for it.
  o.program = WEMLO_LOCK_HOLDER;
  o.arguments = {folder_.string(), (dir_.path() / "ready").string()};
  auto holder = deskview::os::start_process(o);
  ASSERT_TRUE(holder);
  for (int i = 0; i < 500 && !fs::exists(dir_.path() / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(start_updates(data, host_));
  EXPECT_TRUE(fs::exists(folder_ / "pending.json"));
  (void)holder->kill();
  // Waits for the holder to exit, so its lock is gone before start_updates is called again.
  holder->wait();

  // With the lock: the staged update is installed before anything else.
  test::ScopedEnv tmp{{"TMPDIR", (dir_.path() / "tmp").c_str()}};
  // With the lock free, the staged package is handed over before start_updates returns: the events
  // show the handover, and the script ran.
  auto lock = start_updates(data, host_);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(events_, (std::vector<std::string>{"before_exit", "exit 0"}));
  EXPECT_TRUE(launched_arguments());
  EXPECT_FALSE(fs::exists(folder_ / "pending.json"));
  // The lock is held: a second start in this process gets nothing.
  EXPECT_FALSE(start_updates(data, host_));

  // Nothing staged: the lock is taken and the update thread starts (its first check is 30 s away).
  lock.reset();
  events_.clear();
  auto again = start_updates(data, host_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace wemlo::desktop
