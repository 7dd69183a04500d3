// Both programs, the real executables, judged on the X screen as a user sees it: what appears
// while they start, frames, the installer's transparent corners, and what real mouse input on
// their own title bars does (drag, resize, hide). Under Xvfb with openbox and a compositing
// manager; the pointer is played with xdotool, the screen saved with ImageMagick's import.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "e2e_support.h"
#include "screen.h"

namespace wemlo::e2e {
namespace {

using test_support::shell_output;

const fs::path kOutput = fs::path(WEMLO_SOURCE_DIR) / "test-output" / "e2e";
// Time for a window that would wrongly appear late in the start to show itself.
constexpr std::chrono::milliseconds kSettle{1500};

void xdotool(const std::string& args) { std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

// Presses at (x, y), moves by (dx, dy) in steps and keeps the button down there until `arrived`
// holds, then lets go, as a hand does once the window has followed. The drag starts from the
// page's press, which reaches the program through a page call: a busy machine delivers it later
// than a quiet one, and a press already let go by then starts no drag. True when the window
// arrived while held and is still there after.
bool drag(int x, int y, int dx, int dy, const std::function<bool()>& arrived) {
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  for (int step = 1; step <= 5; ++step)
    xdotool("mousemove " + std::to_string(x + dx * step / 5) + " " + std::to_string(y + dy * step / 5) + " sleep 0.04");
  const bool followed = wait_until(arrived, std::chrono::seconds(5));
  xdotool("mouseup 1");
  return followed && wait_until(arrived, std::chrono::seconds(1));
}

void capture(const std::string& name) {
  fs::create_directories(kOutput);
  std::system(("import -window root '" + (kOutput / (name + ".png")).string() + "' >/dev/null 2>&1").c_str());
}

// The X outline of an application window and of the window manager's frame around it, which is
// what a compositing manager draws: for a failure's message.
std::string outlines(unsigned long client) {
  const std::string id = std::to_string(client);
  return shell_output("echo \"window: $(xwininfo -shape -id " + id + " 2>&1 | grep -i 'window shape')\";"
                      " f=$(xwininfo -tree -id " + id + " 2>/dev/null | awk '/Parent window id/ {print $4}');"
                      " echo \"frame $f: $(xwininfo -shape -id $f 2>&1 | grep -i 'window shape')\"");
}

class ScreenE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "Chromium is not installed";
    if (!have_display()) GTEST_SKIP() << "needs a display";
    if (std::system("command -v xdotool >/dev/null && command -v import >/dev/null") != 0)
      GTEST_SKIP() << "xdotool or ImageMagick is not installed";
    folders_.emplace("wemlo-e2e-screen");
    wm_.emplace();
    if (!wm_->available()) GTEST_SKIP() << "needs a window manager";
    ASSERT_TRUE(screen_);
    // picom, for it repaints a window whose outline comes back after a move: xcompmgr could keep
    // drawing the card's corners black with the outline in place.
    if (!screen_.compositing()) compositor_ = start({"picom", "--backend", "xrender", "--config", "/dev/null"}, false);
    ASSERT_TRUE(wait_until([&] { return screen_.compositing(); }, std::chrono::seconds(5))) << "no compositing manager";
  }
  void TearDown() override {
    for (pid_t group : groups_) {
      kill(-group, SIGTERM);
      waitpid(group, nullptr, 0);
    }
    if (compositor_ > 0) {
      kill(compositor_, SIGTERM);
      waitpid(compositor_, nullptr, 0);
    }
  }

  // Starts a program in a process group of its own, so that its engine goes with it.
  pid_t start(std::vector<std::string> argv, bool group = true) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, raw[0], &files, &attributes, raw.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (pid > 0 && group) groups_.push_back(pid);
    return pid;
  }

  std::optional<ScreenWindow> wait_for_window(const std::string& title) {
    std::optional<ScreenWindow> w;
    wait_until([&] { return (w = screen_.window_titled(title)).has_value(); }, std::chrono::seconds(30));
    return w;
  }

  // The installer's page is up once it is drawn (its middle is the card) and cut to its card (its
  // corners show the desktop): the outline is reported once the document, scripts and all, has
  // been read.
  bool installer_page_ready(const ScreenWindow& win) {
    const auto desktop = screen_.pixel(2, 2);
    return wait_until([&] {
      auto now = screen_.window(win.client);
      if (!now) return false;
      const ScreenRect r = now->inner;
      return screen_.pixel(r.x + r.width / 2, r.y + r.height / 2) != desktop && screen_.pixel(r.x + 2, r.y + 2) == desktop &&
             screen_.pixel(r.x + r.width - 3, r.y + r.height - 3) == desktop;
    }, std::chrono::seconds(10));
  }

  std::optional<PrivateFolders> folders_;
  std::optional<WindowManager> wm_;
  Screen screen_;
  pid_t compositor_ = -1;
  std::vector<pid_t> groups_;
};

TEST_F(ScreenE2E, DesktopStartsWithOnlyItsFramelessMainWindowAndItsTitleBarDrivesTheWindow) {
  screen_.start_recording();
  ASSERT_GT(start({WEMLO_DESKTOP_EXE}), 0);
  auto main = wait_for_window("Wemlo");
  ASSERT_TRUE(main) << "the main window did not appear";
  std::this_thread::sleep_for(kSettle);
  capture("screen-desktop-start");
  // Nothing but the main window was ever on the screen: the hidden tray menu never showed.
  auto appeared = screen_.appeared();
  ASSERT_EQ(appeared.size(), 1u) << "also appeared: " << (appeared.size() > 1 ? appeared[1].title : std::string());
  EXPECT_EQ(appeared[0].client, main->client) << appeared[0].title;
  // One title bar, the page's: the window manager draws no frame.
  EXPECT_EQ(main->outer, main->inner);

  // The title bar's drag area moves the window with the pointer.
  const ScreenRect at = main->outer;
  ASSERT_TRUE(drag(at.x + 200, at.y + 15, 70, 50, [&] {
    auto now = screen_.window(main->client);
    return now && now->outer.x == at.x + 70 && now->outer.y == at.y + 50;
  })) << "the drag did not move the window";
  // Its right edge resizes it.
  auto moved = *screen_.window(main->client);
  ASSERT_TRUE(drag(moved.inner.x + moved.inner.width - 2, moved.inner.y + moved.inner.height / 2, -60, 0, [&] {
    auto now = screen_.window(main->client);
    return now && now->inner.width == moved.inner.width - 60 && now->inner.x == moved.inner.x;
  })) << "the edge did not resize the window";
  auto resized = *screen_.window(main->client);

  // Its hide button takes the window off the screen; a second start brings it back in place.
  xdotool("mousemove " + std::to_string(resized.inner.x + resized.inner.width - 23) + " " +
          std::to_string(resized.inner.y + 15) + " click 1");
  ASSERT_TRUE(wait_until([&] {
    auto now = screen_.window(main->client);
    return now && !now->viewable;
  }, std::chrono::seconds(5))) << "the hide button left the window on the screen";
  capture("screen-desktop-hidden");
  EXPECT_FALSE(screen_.window_titled("Wemlo").has_value());
  ASSERT_GT(start({WEMLO_DESKTOP_EXE}), 0);
  ASSERT_TRUE(wait_until([&] {
    auto now = screen_.window(main->client);
    return now && now->viewable;
  }, std::chrono::seconds(20))) << "a second start did not show the window again";
  EXPECT_EQ(screen_.window(main->client)->outer, resized.outer);
  capture("screen-desktop-shown-again");
}

TEST_F(ScreenE2E, InstallerIsAFramelessCardOverTheDesktopThatItsTopBarDrags) {
  ASSERT_GT(start({WEMLO_SETUP_EXE}), 0);
  auto win = wait_for_window("Wemlo");
  ASSERT_TRUE(win) << "the installer window did not appear";
  EXPECT_EQ(win->outer, win->inner) << "the window manager drew a frame";
  EXPECT_EQ(win->inner.width, 640);
  EXPECT_EQ(win->inner.height, 524);
  // The card's rounded corners show the desktop behind the window; its middle is the card.
  const auto desktop = screen_.pixel(2, 2);
  ASSERT_TRUE(desktop);
  // A window the engine has not painted yet lets the desktop through everywhere: first the card.
  ASSERT_TRUE(wait_until([&] {
    return screen_.pixel(win->inner.x + win->inner.width / 2, win->inner.y + win->inner.height / 2) != desktop;
  }, std::chrono::seconds(10))) << "the page was never drawn";
  const bool corners = wait_until([&] {
    return screen_.pixel(win->inner.x + 2, win->inner.y + 2) == desktop &&
           screen_.pixel(win->inner.x + win->inner.width - 3, win->inner.y + win->inner.height - 3) == desktop;
  }, std::chrono::seconds(10));
  capture("screen-installer");
  ASSERT_TRUE(corners) << "the corners are not transparent (the screen is in screen-installer.png); " << outlines(win->client);

  ASSERT_TRUE(drag(win->inner.x + 200, win->inner.y + 25, 100, 80, [&] {
    auto now = screen_.window(win->client);
    return now && now->outer.x == win->outer.x + 100 && now->outer.y == win->outer.y + 80;
  })) << "the top bar did not drag the window";
  auto moved = *screen_.window(win->client);
  EXPECT_TRUE(wait_until([&] {
    return screen_.pixel(moved.inner.x + 2, moved.inner.y + 2) == desktop &&
           screen_.pixel(moved.inner.x + moved.inner.width / 2, moved.inner.y + moved.inner.height / 2) != desktop;
  }, std::chrono::seconds(5)))
      << "the corners lost their transparency on the way; " << outlines(win->client);
  capture("screen-installer-moved");
}

// The engine's keys for its developer tools, pressed on each program's window, open none in a
// release build, on whatever desktop; a debug build offers them.
TEST_F(ScreenE2E, DeveloperToolsOpenOnlyInADebugBuild) {
#ifdef NDEBUG
  constexpr bool offered = false;
#else
  constexpr bool offered = true;
#endif
  const auto tools_up = [] { return std::system("xdotool search --name '^DevTools' >/dev/null 2>&1") == 0; };
  const auto tools_shown = [] { return std::system("xdotool search --onlyvisible --name '^DevTools' >/dev/null 2>&1") == 0; };
  // On a busy machine a key can reach the engine without the page seeing it. The engine then
  // builds a tools window, unmapped while its page waits to run, and the program closes that page
  // before it runs, so the window goes unshown. Tools a release build must not have are tools that
  // show on the screen, or that stay.
  const auto tools_stay = [&] {
    bool shown = false;
    const bool gone = wait_until([&] { return (shown = tools_shown()) || !tools_up(); }, std::chrono::seconds(5));
    return shown || !gone;
  };
  // Whose tools they are, for the failure's message: each window's title and its process.
  const auto tools_owners = [] {
    return shell_output("for w in $(xdotool search --name '^DevTools' 2>/dev/null); do p=$(xdotool getwindowpid $w 2>/dev/null);"
                        " echo \"$(xdotool getwindowname $w) (pid $p: $(tr '\\0' ' ' < /proc/$p/cmdline 2>/dev/null | cut -c1-200))\"; done");
  };
  for (const char* program : {WEMLO_DESKTOP_EXE, WEMLO_SETUP_EXE}) {
    SCOPED_TRACE(program);
    const pid_t started = start({program});
    ASSERT_GT(started, 0);
    auto win = wait_for_window("Wemlo");
    ASSERT_TRUE(win) << "the window did not appear";
    std::this_thread::sleep_for(kSettle);
    for (const char* key : {"F12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+shift+c"}) {
      // Pressed on the keyboard (XTest), into the window that has the focus.
      xdotool("windowactivate --sync " + std::to_string(win->client));
      xdotool(std::string("key --clearmodifiers ") + key);
      if (offered) {
        EXPECT_TRUE(wait_until(tools_up, std::chrono::seconds(10))) << key << " opened no developer tools";
        break;
      }
      if (wait_until(tools_up, kSettle) && tools_stay()) {
        const std::string owners = tools_owners();
        capture("screen-developer-tools");
        ADD_FAILURE() << key << " opened the developer tools (the screen is in screen-developer-tools.png): " << owners;
      }
    }
    kill(-started, SIGKILL);
    waitpid(started, nullptr, 0);
    groups_.pop_back();
    ASSERT_TRUE(wait_until([&] { return !screen_.window(win->client) && !tools_up(); }, std::chrono::seconds(10)));
  }
}

TEST_F(ScreenE2E, InstallerFolderDialogIsOwnedByItsWindowAndEndsWithTheInstaller) {
  const std::string title = "Выберите папку для Wemlo";
  const pid_t setup = start({WEMLO_SETUP_EXE});
  ASSERT_GT(setup, 0);
  auto win = wait_for_window("Wemlo");
  ASSERT_TRUE(win) << "the installer window did not appear";
  ASSERT_TRUE(installer_page_ready(*win)) << "the installer's page did not come up";
  // The options panel, then its folder button, clicked where a user sees them: where the window is
  // once its page shows (it is centred after it first maps). A page that has painted may not have
  // run its scripts yet, so a click that opened nothing is given once more, as a user would.
  // Opening the panel grows the window and then centres it again, two steps a busy window manager
  // may take apart: the panel counts as open once the window is both 680 high and centred in the
  // work area.
  int area_y = 0, area_height = 0;
  ASSERT_EQ(std::sscanf(shell_output("xprop -root _NET_WORKAREA").c_str(), "_NET_WORKAREA(CARDINAL) = %*d, %d, %*d, %d", &area_y,
                        &area_height), 2);
  const auto panel_open = [&] {
    auto now = screen_.window(win->client);
    return now && now->inner.height == 680 && now->outer.y == area_y + (area_height - now->outer.height) / 2;
  };
  for (int attempt = 0; attempt < 2 && !panel_open(); ++attempt) {
    const auto shown = screen_.window(win->client);
    ASSERT_TRUE(shown) << "the installer window went away";
    xdotool("mousemove " + std::to_string(shown->inner.x + 320) + " " + std::to_string(shown->inner.y + 357) +
            " click 1");
    if (wait_until(panel_open, std::chrono::seconds(10))) break;
  }
  ASSERT_TRUE(panel_open()) << "the options panel did not open";
  auto open = *screen_.window(win->client);
  xdotool("mousemove " + std::to_string(open.inner.x + 183) + " " + std::to_string(open.inner.y + 502) + " click 1");
  auto dialog = wait_for_window(title);
  capture("screen-installer-folder-dialog");
  ASSERT_TRUE(dialog) << "no folder dialog appeared";
  // Owned by the installer's window and modal to it.
  char owner[32];
  std::snprintf(owner, sizeof owner, "0x%lx", win->client);
  EXPECT_TRUE(wait_until([&] {
    return shell_output("xprop -id " + std::to_string(dialog->client) + " WM_TRANSIENT_FOR _NET_WM_STATE")
               .find(std::string("window id # ") + owner) != std::string::npos;
  }, std::chrono::seconds(5))) << shell_output("xprop -id " + std::to_string(dialog->client) + " WM_TRANSIENT_FOR") << " owner " << owner;
  EXPECT_NE(shell_output("xprop -id " + std::to_string(dialog->client) + " _NET_WM_STATE").find("_NET_WM_STATE_MODAL"),
            std::string::npos);
  // It opens where the default folder's nearest existing parent is (the folder itself does not
  // exist before the installation).
  const std::string dialog_pid = shell_output("xdotool getwindowpid " + std::to_string(dialog->client));
  const std::string argv = shell_output("tr '\\0' '\\n' < /proc/" + dialog_pid + "/cmdline");
  EXPECT_NE(argv.find("--filename=" + folders_->local().string() + "/\n"), std::string::npos) << argv;

  // The installer goes, however abruptly: its dialog goes with it.
  kill(setup, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !screen_.window_titled(title).has_value(); }, std::chrono::seconds(10)))
      << "the folder dialog outlived the installer";
}

}  // namespace
}  // namespace wemlo::e2e
