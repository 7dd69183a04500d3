// The installer application as its page and its window system see it, on the headless backend,
// with real child processes for the engine, the installed application and a second installer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "commands.h"
#include "deskview/os/process.h"
#include "deskview/os/registry.h"
#include "running_installer.h"
#include "texts.h"
#include "wemlo/setup/texts.h"
#include "window.h"
#include "wemlo/setup/install_dir.h"
#include "worker.h"

namespace wemlo::setup {
namespace {

using testing::RunningInstaller;
using testing::Sandbox;
using testing::eventually;
using nlohmann::json;

// Gives the error text of a failed call. A success, or a non-string value, comes back as its JSON
// dump in angle brackets, so a comparison against an error text fails and shows what was actually
// returned.
std::string error_of(const deskview::InvokeOutcome& outcome) {
  return !outcome.ok && outcome.value.is_string() ? outcome.value.get<std::string>() : "<" + outcome.value.dump() + ">";
}

// Puts the work area at the origin and makes the whole monitor 40 taller, so a size taken from the
// monitor instead of the work area would show up in the expectations.
deskview::Monitor monitor_with_work_area(std::uint32_t width, std::uint32_t height, double scale) {
  deskview::Monitor m;
  m.size = {width, height + 40};
  m.work_area = {{0, 0}, {width, height}};
  m.scale_factor = scale;
  return m;
}

#ifdef NDEBUG
// Mirrors kDeveloperTools from window.h, so the devtools expectation follows the build type.
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Each test gets a fresh sandbox. target() is the install folder under its root, and target_text()
// is that folder as the text form Sandbox::win gives, which is what the commands take.
class InstallerAppTest : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return box.root() / "Apps" / "Wemlo"; }
  std::string target_text() const { return Sandbox::win(target()); }

  // Puts the installer into a phase directly, through the status's locked with(), without running
  // the commands that would normally lead there.
  void set_phase(RunningInstaller& app, Phase phase) {
    app.status()->with([&](InstallStatus& s) { s.phase = phase; });
  }

  Sandbox box;
};

// --- start-up and window -------------------------------------------------------------------------

TEST_F(InstallerAppTest, OpensItsWindowAndReportsAFreshStatus) {
  RunningInstaller app;
  const auto window = app.driver().window("main");
  ASSERT_TRUE(window);
  const deskview::WindowSettings& s = window->settings;
  EXPECT_EQ(s.page, "index.html");
  EXPECT_EQ(s.title, "Wemlo");
  // The default opening size, 640 x 524, applies because the headless driver is given no small
  // monitor here.
  EXPECT_EQ(s.inner_size, (deskview::LogicalSize{640, 524}));
  EXPECT_TRUE(s.center);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.shadow);
  EXPECT_TRUE(s.transparent);
  EXPECT_EQ(s.background_color, (deskview::Color{0, 0, 0, 0}));
  EXPECT_TRUE(s.use_https_scheme);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_FALSE(s.always_on_top);
  EXPECT_FALSE(s.skip_taskbar);
  EXPECT_EQ(s.devtools, kDebugBuild);
  EXPECT_TRUE(s.initialization_scripts.empty());
  ASSERT_FALSE(window->navigations.empty());
  EXPECT_EQ(window->navigations.front(), testing::kPageUrl);
  EXPECT_EQ(app.driver().window_labels(), std::vector<std::string>{"main"});

  const auto status = app.call("install_status");
  ASSERT_TRUE(status.ok) << status.value;
  // The dumps are compared, so the check covers every key, its value and its JSON type, with no
  // extra keys allowed.
  const json fresh = {{"error", nullptr}, {"indeterminate", false}, {"percent", 0},
                      {"phase", "idle"}, {"stage", "Готов к установке"}};
  EXPECT_EQ(status.value.dump(), fresh.dump());
  EXPECT_TRUE(std::filesystem::exists(box.data_dir() / "instance.lock"));
}

TEST(InstallerWindowSize, FollowsThePrimaryWorkArea) {
  struct Row {
    std::optional<deskview::Monitor> monitor;
    double width, height;
  };
  // Here is the 1.5 row worked through. The work area is 1280 / 1.5 ≈ 853.3 wide less 40, which is
  // still at least 640, so the width stays 640. Its height is 680 / 1.5 ≈ 453.3 less 40 ≈ 413.3,
  // which is below 524, so it wins. The 600 x 500 row gives 560 x 460. A NaN scale keeps the
  // default size.
  const Row rows[] = {
      {std::nullopt, 640, 524},
      {monitor_with_work_area(1920, 1040, 1.0), 640, 524},
      {monitor_with_work_area(1280, 680, 1.5), 640, 680 / 1.5 - 40},
      {monitor_with_work_area(600, 500, 1.0), 560, 460},
      {monitor_with_work_area(20, 20, 1.0), -20, -20},  // no lower bound
      {monitor_with_work_area(1920, 1040, std::nan("")), 640, 524},
  };
  for (const Row& row : rows) {
    const auto size = installer_window_size(row.monitor);
    EXPECT_DOUBLE_EQ(size.width, row.width);
    EXPECT_DOUBLE_EQ(size.height, row.height);
  }
}

// This is the same clamp as above, taken from the primary monitor that the headless driver reports
// to a running installer.
TEST_F(InstallerAppTest, WindowIsSizedForASmallPrimaryMonitor) {
  RunningInstaller app([](deskview::HeadlessDriver& d) { d.set_monitors({monitor_with_work_area(1280, 680, 1.5)}, 0); });
  const auto window = app.driver().window("main");
  ASSERT_TRUE(window && window->settings.inner_size);
  EXPECT_DOUBLE_EQ(window->settings.inner_size->width, 640);
  EXPECT_DOUBLE_EQ(window->settings.inner_size->height, 680 / 1.5 - 40);
}

TEST(InstallerNavigation, OnlyThePageItself) {
  // Only the root and /index.html on the https local origin are allowed, and a query or fragment
  // is accepted. The path is case-sensitive, and a host that merely begins with the local name is
  // refused, as are the custom scheme and data URLs.
  const std::pair<const char*, bool> rows[] = {
      {"https://deskview.localhost/", true},
      {"https://deskview.localhost/index.html", true},
      {"https://deskview.localhost/index.html?step=2#top", true},
      {"https://deskview.localhost/app.js", false},
      {"https://deskview.localhost/Index.html", false},
      {"https://deskview.localhost/index.htm", false},
      {"http://deskview.localhost/index.html", false},
      {"https://example.com/index.html", false},
      {"https://deskview.localhost.example.com/", false},
      {"deskview://localhost/index.html", false},
      {"data:text/html,hi", false},
  };
  for (const auto& [text, allowed] : rows) {
    const auto url = deskview::parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(allow_installer_navigation(*url), allowed) << text;
  }
}

TEST_F(InstallerAppTest, WebviewFiltersRefuseEverythingElse) {
  RunningInstaller app;
  EXPECT_FALSE(app.driver().navigation("main", "https://deskview.localhost/app.js").get());
  EXPECT_FALSE(app.driver().navigation("main", "https://example.com/").get());
  EXPECT_TRUE(app.driver().navigation("main", "https://deskview.localhost/index.html?x#y").get());
  // Every permission kind the engine may ask for, including other, is denied.
  for (auto kind : {deskview::PermissionKind::camera, deskview::PermissionKind::microphone,
                    deskview::PermissionKind::geolocation, deskview::PermissionKind::notifications,
                    deskview::PermissionKind::clipboard_read, deskview::PermissionKind::other})
    EXPECT_EQ(app.driver().permission("main", kind).get(), deskview::PermissionAnswer::deny);
  app.driver().new_window("main", "https://example.com/");
  EXPECT_TRUE(app.call("install_status").ok);  // the loop has handled the request before this
  EXPECT_EQ(app.driver().window_labels(), std::vector<std::string>{"main"});
}

// --- exit codes ----------------------------------------------------------------------------------

TEST_F(InstallerAppTest, CloseExitsWithTheCodeOfThePhase) {
  // Idle exits with 2, error with 1 and done with 0. This holds both for the page's close action
  // and for the window system's close request.
  const std::pair<Phase, int> rows[] = {{Phase::idle, 2}, {Phase::error, 1}, {Phase::done, 0}};
  for (const auto& [phase, code] : rows) {
    for (bool by_page : {false, true}) {
      SCOPED_TRACE(std::string(phase_name(phase)) + (by_page ? " close button" : " close request"));
      RunningInstaller app;
      set_phase(app, phase);
      if (by_page) {
        const auto answer = app.call("window_action", {{"action", "close"}});
        EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.value;
      } else {
        app.driver().close_request("main");
      }
      EXPECT_EQ(app.exit_code(), code);
    }
  }
}

TEST_F(InstallerAppTest, CloseDuringAnInstallationIsRefused) {
  RunningInstaller app;
  set_phase(app, Phase::progress);
  app.driver().close_request("main");
  const auto answer = app.call("window_action", {{"action", "close"}});
  EXPECT_EQ(error_of(answer), texts::kWaitForInstallation);
  // The 300 ms wait shows that neither the refused request nor the refused action makes the
  // process exit.
  EXPECT_FALSE(app.exited(std::chrono::milliseconds(300)));
  EXPECT_TRUE(app.driver().window("main"));
  // The window stays usable and closes normally once the installation has ended.
  set_phase(app, Phase::error);
  app.driver().close_request("main");
  EXPECT_EQ(app.exit_code(), 1);
}

// The engine takes the window away on its own: the installer does not stay without it. During an
// installation it waits for the installation to end and leaves with that phase's code; otherwise
// at once, with the code of the phase it is in.
TEST_F(InstallerAppTest, AWindowLostEndsWithTheCodeOfThePhase) {
  const std::pair<Phase, int> rows[] = {{Phase::idle, 2}, {Phase::error, 1}, {Phase::done, 0}};
  for (const auto& [phase, code] : rows) {
    SCOPED_TRACE(phase_name(phase));
    RunningInstaller app;
    set_phase(app, phase);
    // Losing the window in a settled phase ends the installer at once with that phase's code.
    app.driver().lose_window("main", "the page's process died again right after it was brought back");
    EXPECT_EQ(app.exit_code(), code);
  }
  RunningInstaller app;
  set_phase(app, Phase::progress);
  app.driver().lose_window("main", "the page's process died again right after it was brought back");
  // In progress the installer stays alive without its window, and it exits with 0 only after the
  // phase becomes done.
  EXPECT_FALSE(app.exited(std::chrono::milliseconds(500)));
  set_phase(app, Phase::done);
  EXPECT_EQ(app.exit_code(), 0);
}

// --- commands ------------------------------------------------------------------------------------

TEST(InstallerSender, OnlyTheMainWindowOnTheLocalOrigin) {
  // The label must be exactly main. The host must be the local one, with no port and no user or
  // password part, over https or the custom scheme.
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"main", "https://deskview.localhost/index.html", true},
      {"main", "https://deskview.localhost/anything?q#f", true},
      {"main", "deskview://localhost/index.html", true},
      {"main", "https://deskview.localhost:8443/", false},
      {"main", "https://user@deskview.localhost/", false},
      {"main", "https://:secret@deskview.localhost/", false},
      {"main", "deskview://localhost:1/", false},
      {"main", "deskview://other/", false},
      {"main", "http://deskview.localhost/", false},
      {"main", "https://example.com/", false},
      {"main", "https://localhost/", false},
      {"other", "https://deskview.localhost/index.html", false},
      {"Main", "https://deskview.localhost/index.html", false},
  };
  for (const auto& [label, text, allowed] : rows) {
    const auto url = deskview::parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(installer_sender_allowed(label, *url), allowed) << label << " " << text;
  }
}

// The phase is done, so a close that skipped the sender check would exit with 0, and a folder pick
// would be recorded. Neither may happen.
TEST_F(InstallerAppTest, EveryCommandChecksItsSenderFirst) {
  RunningInstaller app;
  set_phase(app, Phase::done);
  const std::pair<const char*, json> calls[] = {
      {"window_action", {{"action", "close"}}},
      {"start_install", {{"path", target_text()}, {"shortcut", true}}},
      {"install_status", json::object()},
      {"installer_info", json::object()},
      {"open_installed_app", json::object()},
      {"choose_install_directory", {{"path", ""}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    // The driver's URL query is made to fail before each call. Every command must answer with that
    // failure's text, which shows that the sender check runs before anything else.
    app.driver().fail("url", "webview URL unavailable");
    EXPECT_EQ(error_of(app.call(command, args)), "webview URL unavailable");
  }
  EXPECT_FALSE(app.exited(std::chrono::milliseconds(100)));
  EXPECT_TRUE(app.driver().folder_pick_starts().empty());
}

TEST_F(InstallerAppTest, ArgumentsAreDecodedBeforeAnythingElse) {
  RunningInstaller app;
  // Each case has a missing field or a field of the wrong type. A failed call alone proves
  // nothing, so the phase is checked to still be idle and no folder pick to have started.
  for (const auto& [command, args] : std::initializer_list<std::pair<const char*, json>>{
           {"window_action", json::object()},
           {"window_action", {{"action", 1}}},
           {"start_install", {{"path", target_text()}}},
           {"start_install", {{"path", target_text()}, {"shortcut", "yes"}}},
           {"choose_install_directory", json::object()}}) {
    const auto answer = app.call(command, args);
    EXPECT_FALSE(answer.ok) << command << " " << args;
  }
  EXPECT_EQ(app.status()->snapshot().phase, Phase::idle);
  EXPECT_TRUE(app.driver().folder_pick_starts().empty());
  const auto unknown = app.call("report_smoke");
  EXPECT_FALSE(unknown.ok);
}

TEST_F(InstallerAppTest, WindowActions) {
  RunningInstaller app([](deskview::HeadlessDriver& d) { d.set_monitors({monitor_with_work_area(1000, 600, 1.0)}, 0); });
  // Action names must match exactly: case, a trailing space and the bare "options" are all
  // unknown.
  for (const char* action : {"Close", "maximize", "", "options", "close "})
    EXPECT_EQ(error_of(app.call("window_action", {{"action", action}})), texts::kUnknownWindowAction) << action;

  EXPECT_TRUE(app.call("window_action", {{"action", "drag"}}).ok);
  EXPECT_EQ(app.driver().window("main")->drags, 1);
  // A failure to start dragging is passed to the page as its own text.
  app.driver().fail("start_dragging", "no pointer");
  EXPECT_EQ(error_of(app.call("window_action", {{"action", "drag"}})), "no pointer");

  // The options panel: 680 high, at most the work area less 40, centred on the monitor.
  EXPECT_TRUE(app.call("window_action", {{"action", "options_open"}}).ok);
  auto window = app.driver().window("main");
  // The monitor is 1000 x 600 at scale 1. The height is the smaller of 680 and 600 − 40 = 560,
  // which is 560. Centring gives x = (1000 − 640) / 2 = 180 and y = (600 − 560) / 2 = 20.
  EXPECT_EQ(window->inner, (deskview::PhysicalSize{640, 560}));
  EXPECT_EQ(window->position, (deskview::PhysicalPosition{180, 20}));
  EXPECT_TRUE(app.call("window_action", {{"action", "options_closed"}}).ok);
  EXPECT_EQ(app.driver().window("main")->inner, (deskview::PhysicalSize{640, 524}));
  // When the monitor query fails, the panel is not opened and the query's error is returned.
  app.driver().fail("current_monitor", "monitor query failed");
  EXPECT_EQ(error_of(app.call("window_action", {{"action", "options_open"}})), "monitor query failed");

  EXPECT_TRUE(app.call("window_action", {{"action", "minimize"}}).ok);
  EXPECT_TRUE(app.driver().window("main")->minimized);
  EXPECT_FALSE(app.exited(std::chrono::milliseconds(0)));
}

TEST_F(InstallerAppTest, OptionsPanelWithoutACurrentMonitorKeepsTheFullHeight) {
  // With no monitors there is no work area to clamp against, so the full options height of 680 is
  // used.
  RunningInstaller app([](deskview::HeadlessDriver& d) { d.set_monitors({}, std::nullopt); });
  EXPECT_TRUE(app.call("window_action", {{"action", "options_open"}}).ok);
  EXPECT_EQ(app.driver().window("main")->inner, (deskview::PhysicalSize{640, 680}));
}

TEST_F(InstallerAppTest, InstallStatusMarksOnlyTheCopyingStageIndeterminate) {
  RunningInstaller app;
  // Only the pairing of the progress phase with the copying stage is indeterminate. The same stage
  // in the error phase is not.
  const std::tuple<Phase, std::string_view, bool> rows[] = {
      {Phase::progress, texts::kStageCopying, true},
      {Phase::progress, texts::kStageComponents, false},
      {Phase::error, texts::kStageCopying, false},
  };
  for (const auto& [phase, stage, indeterminate] : rows) {
    app.status()->with([&](InstallStatus& s) {
      s.phase = phase;
      s.stage = std::string(stage);
      s.percent = 15;
    });
    const auto report = app.call("install_status");
    EXPECT_EQ(report.value.at("indeterminate"), indeterminate) << stage;
    EXPECT_EQ(report.value.at("stage"), stage);
    EXPECT_EQ(report.value.at("percent"), 15);
  }
}

TEST_F(InstallerAppTest, InstallerInfoWithoutAnInstallation) {
  RunningInstaller app;
  const auto info = app.call("installer_info");
  ASSERT_TRUE(info.ok) << info.value;
  // With nothing registered, both the default path and the offered path are the folder under the
  // sandbox's local data, and the version is the config's version.
  const std::string default_path = Sandbox::win(box.local() / "Wemlo");
  EXPECT_EQ(info.value.dump(), json({{"defaultPath", default_path}, {"installed", false},
                                     {"path", default_path}, {"version", "0.0.1"}})
                                   .dump());
}

TEST_F(InstallerAppTest, StartInstallRefusals) {
  RunningInstaller app;
  // A wrong folder is reported whatever the state.
  set_phase(app, Phase::progress);
  // A relative path is rejected with the local-disk text even during progress, so the folder is
  // checked before the phase.
  EXPECT_EQ(error_of(app.call("start_install", {{"path", "Apps\\Wemlo"}, {"shortcut", true}})),
            texts::install_dir_local_disk);
  const InstallStatus before = app.status()->snapshot();
  for (Phase phase : {Phase::progress, Phase::done}) {
    set_phase(app, phase);
    EXPECT_EQ(error_of(app.call("start_install", {{"path", target_text()}, {"shortcut", true}})),
              texts::kAlreadyStartedOrDone);
  }
  set_phase(app, Phase::idle);
  // An idle phase with busy set is refused like a started one. The snapshot taken before is then
  // compared to show that no refusal touched the status.
  app.status()->with([](InstallStatus& s) { s.busy = true; });
  EXPECT_EQ(error_of(app.call("start_install", {{"path", target_text()}, {"shortcut", true}})),
            texts::kAlreadyStartedOrDone);
  const InstallStatus after = app.status()->snapshot();
  EXPECT_EQ(after.stage, before.stage);
  EXPECT_EQ(after.install_dir, before.install_dir);
  EXPECT_EQ(after.percent, before.percent);
  EXPECT_TRUE(app.driver().window("main"));
}

// Polls for up to 60 seconds until the phase leaves progress. The snapshot is returned even if
// that time runs out, and the caller checks its phase.
InstallStatus wait_for_end(RunningInstaller& app) {
  eventually([&] { return app.status()->snapshot().phase != Phase::progress; }, std::chrono::seconds(60));
  return app.status()->snapshot();
}

TEST_F(InstallerAppTest, FullInstallationThenOpenTheApplication) {
  RunningInstaller app;
  // Leading spaces and a trailing backslash with a space are accepted. The recorded install_dir is
  // then the plain target text.
  const auto started = app.call("start_install", {{"path", "  " + target_text() + "\\ "}, {"shortcut", false}});
  ASSERT_TRUE(started.ok && started.value.is_null()) << started.value;
  // The page polls until the phase leaves progress.
  json report;
  ASSERT_TRUE(eventually([&] {
    report = app.call("install_status").value;
    return report.at("phase") != "progress";
  }, std::chrono::seconds(60)));
  EXPECT_EQ(report.dump(), json({{"error", nullptr}, {"indeterminate", false}, {"percent", 100},
                                 {"phase", "done"}, {"stage", "Установлено"}})
                               .dump());
  EXPECT_EQ(app.status()->snapshot().install_dir, target_text());
  // No session folder remains after the worker finishes, and the check record it wrote holds every
  // check as true.
  EXPECT_EQ(box.session_folders(), 0u);
  const json record = json::parse(Sandbox::read(box.data_dir() / "last-install-check.json"));
  for (const char* key : {"appHashMatch", "journalSuccess", "registrationMatch", "uninstallerPresent"})
    EXPECT_EQ(record.at(key), true) << key;
  EXPECT_EQ(record.at("engineExit"), 0);

  // The registered installation is offered now.
  const auto info = app.call("installer_info");
  EXPECT_EQ(info.value.at("path"), target_text());
  EXPECT_EQ(info.value.at("installed"), true);

  // A second start after success is refused, and so is the folder dialog.
  EXPECT_EQ(error_of(app.call("start_install", {{"path", target_text()}, {"shortcut", false}})),
            texts::kAlreadyStartedOrDone);
  // After success the folder dialog is refused as busy.
  EXPECT_EQ(error_of(app.call("choose_install_directory", {{"path", ""}})), texts::kPickerBusy);

  // A changed application is not started.
  const auto app_file = target() / "wemlo-desktop.exe";
  const std::string original = Sandbox::read(app_file);
  // Appending to the installed executable changes its digest, so opening it is refused and the
  // installer keeps running.
  Sandbox::write(app_file, original + "\n# changed\n");
  EXPECT_EQ(error_of(app.call("open_installed_app")), texts::kAppFilesChanged);
  EXPECT_FALSE(app.exited(std::chrono::milliseconds(100)));

  // The verified application is started in its folder without arguments, then the installer ends.
  Sandbox::write(app_file, original);
  const auto marker = box.root() / "started";
  setenv("WEMLO_TEST_APP_MARKER", marker.c_str(), 1);
  const auto opened = app.call("open_installed_app");
  EXPECT_TRUE(opened.ok && opened.value.is_null()) << opened.value;
  EXPECT_EQ(app.exit_code(), 0);
  // The marker is compared only once it ends in a newline, so a partly written file is never read
  // as the result.
  ASSERT_TRUE(eventually([&] { return Sandbox::read(marker).ends_with("\n"); }));
  EXPECT_EQ(Sandbox::read(marker), target().string() + "\n0\n");
}

TEST_F(InstallerAppTest, OpenInstalledAppRefusals) {
  RunningInstaller app;
  // The refusals come in order: a phase that is not done, then an unknown folder, then the digest
  // of a missing file, which reports the system's error text.
  EXPECT_EQ(error_of(app.call("open_installed_app")), texts::kNotInstalledYet);
  app.status()->with([](InstallStatus& s) { s.phase = Phase::done; });
  EXPECT_EQ(error_of(app.call("open_installed_app")), texts::kAppFolderUnknown);
  app.status()->with([&](InstallStatus& s) { s.install_dir = target_text(); });
  // No application there: the digest's own error.
  EXPECT_EQ(error_of(app.call("open_installed_app")), "No such file or directory");
  // A named pipe in the application's place is refused at once: the digest runs on the main
  // thread with the status locked, so waiting for a writer would freeze the window.
  std::filesystem::create_directories(target());
  ASSERT_EQ(::mkfifo((target() / "wemlo-desktop.exe").c_str(), 0700), 0);
  EXPECT_EQ(error_of(app.call("open_installed_app")), "Invalid argument");
  // Answering install_status after the refusal shows that the status lock taken for the digest was
  // released.
  EXPECT_EQ(app.call("install_status").value.at("phase"), "done");  // the lock was let go
  EXPECT_FALSE(app.exited(std::chrono::milliseconds(100)));
}

TEST_F(InstallerAppTest, FailedAttemptCanBeRetriedInItsOwnFolder) {
  RunningInstaller app;
  // The engine leaves files behind, registers nothing and fails.
  box.control("journal=\nexit=5\nregistry=skip\n");
  ASSERT_TRUE(app.call("start_install", {{"path", target_text()}, {"shortcut", false}}).ok);
  const InstallStatus failed = wait_for_end(app);
  EXPECT_EQ(failed.phase, Phase::error);
  EXPECT_EQ(failed.error.value_or(""), exit_code_message(5));
  EXPECT_EQ(app.call("install_status").value.at("error"), exit_code_message(5));
  ASSERT_TRUE(std::filesystem::exists(target() / "wemlo-desktop.exe"));

  // Another non-empty folder is refused, the folder of the failed attempt is not.
  const auto other = box.root() / "Other" / "Wemlo";
  Sandbox::write(other / "file.txt", "x");
  // A different non-empty folder is refused by name, but the failed attempt's own folder may be
  // reused. An empty control text restores the engine's normal run.
  EXPECT_EQ(error_of(app.call("start_install", {{"path", Sandbox::win(other)}, {"shortcut", false}})),
            folder_not_empty_message(Sandbox::win(other)));
  box.control("");
  const auto retried = app.call("start_install", {{"path", target_text()}, {"shortcut", false}});
  ASSERT_TRUE(retried.ok) << retried.value;
  const InstallStatus done = wait_for_end(app);
  EXPECT_EQ(done.phase, Phase::done);
  EXPECT_FALSE(done.error);
}

// --- single instance -------------------------------------------------------------------------------

// Whether some process holds a lock on the file, read from /proc/locks without touching the lock.
bool lock_is_held(const std::filesystem::path& file) {
  // Looks for ":inode " in /proc/locks lines, where each lock names its file by device and inode.
  // It only reads that table, so it never takes or disturbs the lock itself.
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line))
    if (line.find(inode) != std::string::npos) return true;
  return false;
}

deskview::os::Process start_installer_process(const Sandbox& box, const std::filesystem::path& stderr_file) {
  deskview::os::ProcessOptions options;
  options.program = WEMLO_SETUP_EXE;
  // Runs the real executable on the headless backend. Its data folder and lock go under the
  // sandbox's local folder, and its registry goes under the sandbox root, so parallel tests do not
  // share them.
  options.environment = {{"DESKVIEW_BACKEND", "headless"},
                         {"XDG_DATA_HOME", box.local().string()},
                         {"DESKVIEW_REGISTRY_DIR", (box.root() / "registry").string()},
                         {"DISPLAY", ""}};
  options.std_err = deskview::os::StdStream::to_file(stderr_file);
  auto started = deskview::os::start_process(options);
  // A start failure throws, so the test stops instead of waiting on a process that does not exist.
  if (!started) throw std::runtime_error(started.error().message);
  return std::move(*started);
}

TEST_F(InstallerAppTest, SecondInstallerIsRefusedWhileTheFirstRuns) {
  const auto lock = box.data_dir() / "instance.lock";
  auto first = start_installer_process(box, box.root() / "first.err");
  ASSERT_TRUE(eventually([&] { return lock_is_held(lock); })) << Sandbox::read(box.root() / "first.err");

  auto second = start_installer_process(box, box.root() / "second.err");
  // The second installer must end on its own, within 20 seconds and with success, after writing
  // only the already-open text.
  const auto ended = second.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->code;
  EXPECT_EQ(Sandbox::read(box.root() / "second.err"), std::string(texts::kInstallerAlreadyOpen) + "\n");
  EXPECT_FALSE(first.try_wait()) << "the first installer must keep running";
  EXPECT_TRUE(lock_is_held(lock));

  // Killing the first installer releases its lock while the file stays. The third must hold the
  // lock, keep running and write nothing to stderr.
  ASSERT_TRUE(first.kill());
  first.wait();
  // A later installer simply opens the lock file again.
  auto third = start_installer_process(box, box.root() / "third.err");
  EXPECT_TRUE(eventually([&] { return lock_is_held(lock); }));
  EXPECT_FALSE(third.try_wait());
  (void)third.kill();
  third.wait();
  EXPECT_EQ(Sandbox::read(box.root() / "third.err"), "");
}

// Whatever dispositions it inherits, the installer ignores SIGPIPE and keeps SIGCHLD at its
// default, on which asking the engine for its exit code depends.
TEST_F(InstallerAppTest, SetsTheSignalDispositionsItReliesOn) {
  struct sigaction ignore {}, defaults {}, old_pipe {}, old_child {};
  ignore.sa_handler = SIG_IGN;
  defaults.sa_handler = SIG_DFL;
  // Inverts both dispositions in this process just for the spawn, so the child starts with them.
  // They are restored at once so the rest of the test process is unaffected.
  sigaction(SIGCHLD, &ignore, &old_child);
  sigaction(SIGPIPE, &defaults, &old_pipe);
  auto process = start_installer_process(box, box.root() / "err");
  sigaction(SIGCHLD, &old_child, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  const auto lock = box.data_dir() / "instance.lock";
  ASSERT_TRUE(eventually([&] { return lock_is_held(lock); })) << Sandbox::read(box.root() / "err");
  std::ifstream status("/proc/" + std::to_string(process.id()) + "/status");
  unsigned long long ignored = 0;
  // SigIgn is a hexadecimal mask in which signal n is bit n − 1.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_TRUE(ignored & (1ULL << (SIGPIPE - 1))) << std::hex << ignored;
  EXPECT_FALSE(ignored & (1ULL << (SIGCHLD - 1))) << std::hex << ignored;
  (void)process.kill();
  process.wait();
}

TEST_F(InstallerAppTest, DataFolderThatIsAFileEndsSilently) {
  // The data folder's path is a plain file. The installer must still end with success and write
  // nothing to stderr.
  Sandbox::write(box.data_dir(), "not a folder");
  auto process = start_installer_process(box, box.root() / "err");
  const auto ended = process.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  EXPECT_EQ(Sandbox::read(box.root() / "err"), "");
}

}  // namespace
}  // namespace wemlo::setup
