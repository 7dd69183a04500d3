#pragma once
// A private corner of the file system for one test: the local application data folder, the
// registry stand-in, a home with a desktop and the engine's control file all live in a fresh
// temporary folder, and the environment points there.
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "deskview/os/paths.h"
#include "patience.h"

namespace wemlo::setup::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline void setenv(const char* name, const char* value, int) { ::_putenv_s(name, value); }
inline void unsetenv(const char* name) { ::_putenv_s(name, ""); }
// The installer's registry values live in the real HKEY_CURRENT_USER on Windows.
inline void forget_installation() {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wemlo");
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\wemlo\\Wemlo");
}
#endif

inline fs::path new_temp_folder(const char* prefix) {
#ifdef _WIN32
  std::random_device random;
  for (;;) {
    const fs::path folder = fs::temp_directory_path() / (prefix + std::to_string(random()));
    if (fs::create_directory(folder)) return folder;
  }
#else
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  return mkdtemp(pattern.data());
#endif
}

class Sandbox {
 public:
  Sandbox() {
    root_ = new_temp_folder("wemlo-setup-test-");
#ifdef _WIN32
    forget_installation();
#endif
    fs::create_directories(local());
    fs::create_directories(root_ / "home" / "Desktop");
    fs::create_directories(root_ / "registry");
    setenv("XDG_DATA_HOME", local().string().c_str(), 1);
    setenv("DESKVIEW_REGISTRY_DIR", (root_ / "registry").string().c_str(), 1);
    setenv("HOME", (root_ / "home").string().c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (root_ / "home" / "Desktop").string().c_str(), 1);
    setenv("WEMLO_TEST_ENGINE_CONTROL", control_file().string().c_str(), 1);
#ifndef _WIN32
    // Windows' own variables mean nothing here, and no dialog may open.
    setenv("DISPLAY", "", 1);
    unsetenv("WAYLAND_DISPLAY");
    for (const char* name : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "SystemRoot",
                             "ProgramFiles", "ProgramFiles(x86)"})
      unsetenv(name);
#endif
    unsetenv("WEMLO_TEST_APP_MARKER");
  }
  ~Sandbox() {
#ifdef _WIN32
    forget_installation();
#endif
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
  return test_support::wait_until(predicate, limit, std::chrono::milliseconds(10));
}

}  // namespace wemlo::setup::testing
