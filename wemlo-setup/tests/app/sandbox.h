#pragma once
// A private corner of the file system for one test: the local application data folder, the
// registry stand-in, a home with a desktop and the engine's control file all live in a fresh
// temporary folder, and the environment points there.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "deskview/os/paths.h"

namespace wemlo::setup::testing {

namespace fs = std::filesystem;

class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "wemlo-setup-test-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(local());
    fs::create_directories(root_ / "home" / "Desktop");
    fs::create_directories(root_ / "registry");
    setenv("XDG_DATA_HOME", local().c_str(), 1);
    setenv("WEMLO_REGISTRY_DIR", (root_ / "registry").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (root_ / "home" / "Desktop").c_str(), 1);
    setenv("WEMLO_TEST_ENGINE_CONTROL", control_file().c_str(), 1);
    setenv("DISPLAY", "", 1);
    unsetenv("WAYLAND_DISPLAY");
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "SystemRoot",
                             "ProgramFiles", "ProgramFiles(x86)", "WEMLO_TEST_APP_MARKER"})
      unsetenv(name);
  }
  ~Sandbox() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const fs::path& root() const { return root_; }
  fs::path local() const { return root_ / "local"; }
  fs::path data_dir() const { return local() / "WemloInstaller"; }
  fs::path control_file() const { return root_ / "engine-control"; }
  fs::path desktop() const { return root_ / "home" / "Desktop"; }

  static std::string win(const fs::path& host) { return deskview::os::windows_path_of(host).value(); }

  // Tells the engine stand-in how to behave in the next runs.
  void control(const std::string& lines) const { write(control_file(), lines); }

  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The session folders the worker left behind.
  std::size_t session_folders() const {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(data_dir(), ignored))
      if (entry.path().filename().string().rfind("run-", 0) == 0) ++count;
    return count;
  }

 private:
  fs::path root_;
};

// Polls `predicate` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace wemlo::setup::testing
