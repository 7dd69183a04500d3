// wemlo-setup on the real engine, installing the real wemlo-desktop with the engine stand-in and
// opening it: the page is clicked as a user clicks it, the engine is a real child process, and
// the opened application is a real process that this test then ends.
#include <gtest/gtest.h>

#include "deskview/os/paths.h"
#include "installer_session.h"
#include "private_screen.h"
#include "texts.h"

namespace wemlo::e2e {
namespace {

const fs::path kOutput = fs::path(WEMLO_SOURCE_DIR) / "test-output" / "e2e";

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  return fs::file_size(a, ea) == fs::file_size(b, eb) && !ea && !eb && read_text(a) == read_text(b);
}

class InstallerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    folders_.emplace("wemlo-e2e-setup");
  }
  fs::path install_dir() const { return folders_->local() / "Wemlo"; }

  std::optional<PrivateFolders> folders_;
};

TEST_F(InstallerE2E, InstallsTheDesktopShowsProgressAndOpensIt) {
  const fs::path release = folders_->root() / "release-engine";
  InstallerSession setup(kOutput, "installer-" + test_name(), folders_->root(), "hold=" + release.string() + "\n");
  Page& page = setup.page();
  ASSERT_TRUE(setup.page_ready()) << page.url();

  EXPECT_EQ(page.value("document.getElementById('wemlo-install-path').value"),
            json(deskview::os::windows_path_of(install_dir()).value()));
  EXPECT_EQ(page.text("[data-action=install]").find("Установить") != std::string::npos, true)
      << page.text("[data-action=install]");
  EXPECT_EQ(page.text(".w-footer-status"), "Готов к установке");
  page.screenshot(kOutput / "installer-1-ready.png");

  // The options panel opens and closes with the window growing and shrinking around it.
  ASSERT_TRUE(page.click("[data-action=settings]"));
  ASSERT_TRUE(page.wait_for("!document.getElementById('wemlo-install-options').hidden && "
                            "document.querySelector('[data-action=settings]').getAttribute('aria-expanded') === 'true'"));
  EXPECT_TRUE(page.wait_for("window.innerHeight > 600")) << page.value("window.innerHeight");
  page.screenshot(kOutput / "installer-2-options.png");
  ASSERT_TRUE(page.click("[data-action=settings]"));
  ASSERT_TRUE(page.wait_for("document.getElementById('wemlo-install-options').hidden"));
  EXPECT_TRUE(page.wait_for("window.innerHeight < 600")) << page.value("window.innerHeight");

  // The engine holds after its journal: the page shows the installation in progress.
  ASSERT_TRUE(page.click("[data-action=install]"));
  ASSERT_TRUE(setup.phase_is("progress"));
  EXPECT_EQ(page.text(".w-title"), "Устанавливаем Wemlo");
  EXPECT_TRUE(page.truthy("document.querySelector('[data-action=close]').disabled"));
  // The journal is complete; the installer waits for the engine to end before it checks.
  EXPECT_TRUE(page.wait_for("document.querySelector('.w-progress-status').textContent === " +
                            json(std::string(wemlo::setup::texts::kStageVerifying)).dump()))
      << page.text(".w-progress-status");
  EXPECT_EQ(page.text(".w-percentage"), "97%");
  EXPECT_EQ(page.value("document.querySelector('.w-track').getAttribute('aria-valuenow')"), "97");
  page.screenshot(kOutput / "installer-3-progress.png");

  std::ofstream(release) << "go";
  ASSERT_TRUE(setup.phase_is("done")) << page.text(".w-error");
  EXPECT_EQ(page.text(".w-title"), "Всё готово");
  EXPECT_EQ(page.text(".w-footer-status"), "Установлено");
  EXPECT_TRUE(page.truthy("!document.querySelector('.w-done-actions').hidden"));
  page.screenshot(kOutput / "installer-4-done.png");

  const fs::path installed = install_dir() / "wemlo-desktop.exe";
  EXPECT_TRUE(same_bytes(installed, WEMLO_DESKTOP_EXE)) << "the installed application is not the built one";
  EXPECT_TRUE(fs::is_regular_file(install_dir() / "uninstall.exe"));

  // "Открыть Wemlo" starts the installed application and ends the installer with 0.
  ASSERT_TRUE(page.click("[data-action=open]"));
  EXPECT_EQ(setup.exit_code(std::chrono::seconds(30)), 0);
  // Without a screen the application has no window to build and ends at once.
  if (!have_display()) GTEST_SKIP() << "the installed application needs a display";

  std::vector<int> desktop;
  ASSERT_TRUE(wait_until([&] { return !(desktop = processes_running(installed)).empty(); }))
      << "the installed application is not running";
  ASSERT_EQ(desktop.size(), 1u);
  // The started application gets as far as its own engine and keeps running.
  std::vector<int> engines;
  const bool engine_started = wait_until(
      [&] {
        engines.clear();
        for (int child : children_of(desktop[0])) {
          std::error_code error;
          if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == deskview::detail::kDebianChromium)
            engines.push_back(child);
        }
        return !engines.empty();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(engine_started) << "the application started no engine";
  EXPECT_TRUE(running(desktop[0]));
  end_process(desktop[0]);
  for (int pid : engines) end_process(pid);
  EXPECT_FALSE(running(desktop[0]));
}

// The page's close button ends the installer with the code of its phase; during the
// installation it is refused.
struct CloseCase {
  std::string name;
  std::string engine_control;
  std::string phase;
  int exit_code;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class InstallerCloseE2E : public InstallerE2E, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(InstallerCloseE2E, CloseButtonEndsWithThePhasesCode) {
  const CloseCase& c = GetParam();
  const fs::path release = folders_->root() / "release-engine";
  std::string control = c.engine_control;
  if (c.phase == "progress") control += "hold=" + release.string() + "\n";
  InstallerSession setup(kOutput, "installer-close-" + c.name, folders_->root(), control);
  Page& page = setup.page();
  ASSERT_TRUE(setup.page_ready()) << page.url();

  if (c.phase != "idle") {
    ASSERT_TRUE(page.click("[data-action=install]"));
    ASSERT_TRUE(setup.phase_is(c.phase)) << page.text(".w-error");
  }
  if (c.phase == "error") {
    EXPECT_EQ(page.text(".w-title"), "Установка не завершена");
    EXPECT_TRUE(page.truthy("!document.querySelector('.w-error').hidden"));
    EXPECT_NE(page.text(".w-error"), "");
    EXPECT_NE(page.text("[data-action=install]").find("Повторить"), std::string::npos);
    page.screenshot(kOutput / "installer-error.png");
  }
  if (c.phase == "progress") {
    // The button is disabled; a call made anyway is refused and the installer stays.
    EXPECT_TRUE(page.truthy("document.querySelector('[data-action=close]').disabled"));
    EXPECT_EQ(page.run("window.__DESKVIEW__.invoke('window_action', {action: 'close'})"),
              json({{"error", std::string(wemlo::setup::texts::kWaitForInstallation)}}));
    EXPECT_FALSE(setup.exited(std::chrono::milliseconds(500)));
    EXPECT_EQ(page.value("document.querySelector('.w-window').dataset.state"), "progress");
    std::ofstream(release) << "go";
    ASSERT_TRUE(setup.phase_is("done")) << page.text(".w-error");
  }

  ASSERT_TRUE(page.click("[data-action=close]"));
  EXPECT_EQ(setup.exit_code(), c.exit_code);
}

// The engine is lost in the middle of an installation: its browser dies, or the screen it shows
// on goes away. The installer does not stay without its window, nor does it leave the
// installation half done. The worker finishes and cleans up, then the installer ends with the
// code of the phase it reached, releasing its lock.
struct EngineLoss {
  std::string name;
  bool screen_ends;  // else the browser is killed
};

void PrintTo(const EngineLoss& c, std::ostream* out) { *out << c.name; }

class InstallerEngineLossE2E : public InstallerE2E, public ::testing::WithParamInterface<EngineLoss> {};

TEST_P(InstallerEngineLossE2E, TheInstallationFinishesThenTheInstallerEnds) {
  const EngineLoss& loss = GetParam();
  if (loss.screen_ends && std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  std::optional<test_support::PrivateScreen> screen;
  if (loss.screen_ends) screen.emplace(folders_->root());
  const fs::path release = folders_->root() / "release-engine";
  InstallerSession setup(kOutput, "installer-" + loss.name, folders_->root(), "hold=" + release.string() + "\n");
  Page& page = setup.page();
  ASSERT_TRUE(setup.page_ready()) << page.url();
  ASSERT_TRUE(page.click("[data-action=install]"));
  ASSERT_TRUE(setup.phase_is("progress"));
  const int browser = setup.control().browser_pid("main").value_or(0);
  ASSERT_GT(browser, 0);
  if (screen) screen->end();
  else ASSERT_EQ(kill(browser, SIGKILL), 0);
  // Still installing: the engine stand-in holds.
  EXPECT_FALSE(setup.exited(std::chrono::milliseconds(1000)));
  std::ofstream(release) << "go";
  EXPECT_EQ(setup.exit_code(std::chrono::seconds(60)), 0) << "the installer stayed without its window";
  EXPECT_TRUE(fs::is_regular_file(install_dir() / "wemlo-desktop.exe"));
  std::size_t sessions = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folders_->local()))
    if (entry.is_directory() && entry.path().filename().string().starts_with("run-")) ++sessions;
  EXPECT_EQ(sessions, 0u) << "the worker left its session folder";
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(browser)); }, std::chrono::seconds(10)))
      << "the engine outlived the installer's window, or was never reaped";
}

INSTANTIATE_TEST_SUITE_P(Losses, InstallerEngineLossE2E,
                         ::testing::Values(EngineLoss{"BrowserKilled", false}, EngineLoss{"ScreenEnded", true}),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Phases, InstallerCloseE2E,
                         ::testing::Values(CloseCase{"Idle", "", "idle", 2},
                                           CloseCase{"Error", "exit=3\n", "error", 1},
                                           CloseCase{"Done", "", "done", 0},
                                           CloseCase{"ProgressThenDone", "", "progress", 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wemlo::e2e
