#pragma once
// Shared by the whole-program tests and the installer demo: the engine choice (in windows under a
// display, else headless), a window manager for the window-state checks, private folders for one
// run, page scripting through ChromiumControl, screenshots, and a look at the processes a program
// started on its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deskview/testing/chromium_control.h"
#include "patience.h"

extern char** environ;

namespace wemlo::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

inline bool have_chromium() { return fs::exists(deskview::detail::kDebianChromium); }
inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test_support::wait_until(ok, limit, std::chrono::milliseconds(25));
}

// Engine options for one program run: headful under a display, else headless; the engine's own
// log beside the screenshots, so that a failing run can be read afterwards.
inline deskview::ChromiumOptions engine_options(const fs::path& log_dir, const std::string& name,
                                                const fs::path& profile_root) {
  deskview::ChromiumOptions options;
  options.headless = !have_display();
  options.timeout = test_support::patience(std::chrono::milliseconds(30000));
  options.headless_screen = {1280, 800};
  options.default_data_directory = profile_root / "engine-profile";
  fs::create_directories(log_dir);
  options.engine_log = log_dir / (name + ".engine.log");
  return options;
}

inline bool save_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A PNG starts with its 8-byte signature and its header chunk: width and height, big-endian.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || !std::equal(kSignature, kSignature + 8, png.begin())) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
           std::uint32_t(png[at + 3]);
  };
  return std::pair{be32(16), be32(20)};
}

inline bool window_manager_running() {
  return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
}

// Minimising and maximising need a window manager; a bare Xvfb has none. Starts openbox on the
// display when none runs and ends it again on destruction.
class WindowManager {
 public:
  WindowManager() {
    if (!have_display() || window_manager_running()) return;
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) return;
    char arg0[] = "openbox";
    char* argv[] = {arg0, nullptr};
    // Its complaints about menus and home folders are of no interest here.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "openbox", &quiet, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    wait_until(window_manager_running, std::chrono::seconds(5));
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool available() const { return have_display() && window_manager_running(); }

 private:
  pid_t pid_ = -1;
};

// A fresh folder for one run, and the environment pointed there: the per-user data folder, the
// registry stand-in, the single-instance locks, the home and its desktop, the caches. Programs
// that the run starts inherit it.
class PrivateFolders {
 public:
  explicit PrivateFolders(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"local", "registry", "run", "home/Desktop", "config", "cache"})
      fs::create_directories(root_ / sub);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_DATA_HOME", (root_ / "local").c_str(), 1);
    setenv("DESKVIEW_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (root_ / "home" / "Desktop").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    unsetenv("WEMLO_TEST_ENGINE_CONTROL");
    unsetenv("DESKVIEW_BACKEND");
  }
  ~PrivateFolders() {
    if (keep_) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;

  const fs::path& root() const { return root_; }
  fs::path local() const { return root_ / "local"; }
  void keep() { keep_ = true; }

 private:
  fs::path root_;
  bool keep_ = false;
};

// Script results that are awaited and never throw: a rejected promise or an exception comes back
// as {"error": text}, a value as {"value": value}.
inline std::string settled(const std::string& expression) {
  return "(async () => (" + expression +
         "))().then(v => ({value: v === undefined ? null : v}), e => ({error: String(e && e.message !== undefined ? "
         "e.message : e)}))";
}

// One program window's page, driven as a user and the page's own scripts would.
class Page {
 public:
  Page(deskview::ChromiumControl& control, std::string label) : control_(control), label_(std::move(label)) {}

  // The expression's value, or {"error": text} when it threw or was rejected or the engine failed.
  json run(const std::string& expression) const {
    auto r = control_.evaluate(label_, settled(expression));
    if (!r) return json{{"error", "evaluation failed: " + r.error().display()}};
    return *r;
  }
  // The value itself; null when the expression failed.
  json value(const std::string& expression) const {
    json r = run(expression);
    return r.is_object() && r.contains("value") ? r["value"] : json(nullptr);
  }
  bool truthy(const std::string& expression) const {
    json v = value("!!(" + expression + ")");
    return v.is_boolean() && v.get<bool>();
  }
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until([&] { return truthy(expression); }, limit);
  }
  std::string text(const std::string& selector) const {
    json v = value("document.querySelector(" + json(selector).dump() + ")?.textContent ?? null");
    return v.is_string() ? v.get<std::string>() : std::string("<missing " + selector + ">");
  }
  std::string url() const {
    json v = value("location.href");
    return v.is_string() ? v.get<std::string>() : std::string();
  }
  // A click as the user makes it, from a task of its own, so that a click that ends the program
  // does not leave the evaluation waiting for an answer.
  bool click(const std::string& selector) const {
    return truthy("(() => { const e = document.querySelector(" + json(selector).dump() +
                  "); if (!e) return false; setTimeout(() => e.click(), 0); return true; })()");
  }
  // Finite animations and transitions have ended; endless ones (a spinner) do not count.
  bool wait_still() const {
    return wait_for(
        "document.getAnimations().every(a => a.playState !== 'running' || "
        "a.effect?.getComputedTiming().iterations === Infinity)");
  }
  // Saves the page, once it has stopped moving, as a PNG file; answers the picture's size.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> screenshot(const fs::path& file) const {
    wait_still();
    auto png = control_.screenshot(label_);
    if (!png || !save_file(file, *png)) return std::nullopt;
    return png_size(*png);
  }
  const std::string& label() const { return label_; }

 private:
  deskview::ChromiumControl& control_;
  std::string label_;
};

// ---- Processes a program started on its own (not children of this process) --------------------

inline std::optional<int> parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return std::nullopt;  // it ended between the open and the read (the read fails with ESRCH)
  }
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  int ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  if (state == 'Z') return std::nullopt;  // ended, not yet reaped: no longer running
  return ppid;
}

inline std::vector<int> all_pids() {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Running processes whose executable is `exe`.
inline std::vector<int> processes_running(const fs::path& exe) {
  std::vector<int> found;
  for (int pid : all_pids()) {
    std::error_code error;
    const auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && target == exe && parent_of(pid)) found.push_back(pid);
  }
  return found;
}

inline std::vector<int> children_of(int parent) {
  std::vector<int> found;
  for (int pid : all_pids())
    if (parent_of(pid) == parent) found.push_back(pid);
  return found;
}

inline bool running(int pid) { return parent_of(pid).has_value(); }

// Ends a process this run started (directly or through the program under test): first asked,
// then forced.
inline void end_process(int pid) {
  // A child of this process is reaped here; for any other waitpid just fails.
  auto gone = [pid] {
    waitpid(pid, nullptr, WNOHANG);
    return !running(pid);
  };
  if (gone()) return;
  kill(pid, SIGTERM);
  if (!wait_until(gone, std::chrono::seconds(10))) kill(pid, SIGKILL);
  wait_until(gone, std::chrono::seconds(5));
}

}  // namespace wemlo::e2e
