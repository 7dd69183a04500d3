#pragma once
// Real desktop peers for tests, each a child process of the test: a private X display (Xvfb), a
// private session bus (dbus-daemon), a notification daemon (dunst), a system tray (trayer) and a
// StatusNotifierWatcher. Each sets or reads the environment the program under test inherits
// ($DISPLAY, $DBUS_SESSION_BUS_ADDRESS) and ends its child on destruction.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "command.h"
#include "patience.h"

extern char** environ;

namespace deskview::testing {

namespace fs = std::filesystem;

inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return test_support::wait_until(ok, limit);
}

inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command; nothing when it failed.
inline std::optional<std::string> command_output(const std::string& command) {
  auto result = test_support::run_command(command + " 2>/dev/null");
  if (result.status != 0) return std::nullopt;
  return std::move(result.output);
}

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One child process; its standard output can be read through a pipe (`out_fd`), the rest is quiet.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv, bool read_output = false, int extra_fd_target = -1) {
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (read_output || extra_fd_target >= 0) {
      if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], extra_fd_target >= 0 ? extra_fd_target : 1);
    }
    if (!read_output) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("DESKVIEW_PEER_LOG")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    return *this;
  }
  ~Child() { stop(); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // One line of the child's output (without its line break); nothing at its end.
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    while (out_fd_ >= 0 && read(out_fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// A display of its own, so that clicks and captures meet nothing else.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    child_ = Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"}, false, 3);
    auto number = child_.read_line();
    if (!number) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + *number;
    setenv("DISPLAY", name_.c_str(), 1);
  }
  const std::string& name() const { return name_; }
  // Ends the X server under whoever is connected to it.
  void end() { child_.stop(); }

 private:
  Child child_;
  std::string name_;
};

// A session bus of its own. Its configuration lists no service folders, so that nothing is
// started on demand: a service is on the bus only while a test runs it.
class PrivateBus {
 public:
  PrivateBus() {
    char pattern[] = "/tmp/deskview-bus-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    child_ = Child({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string(), "--print-address=1"},
                   true);
    auto address = child_.read_line();
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    address_ = *address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    child_.stop();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const std::string& address() const { return address_; }

  // busctl on this bus; its output, nothing when it failed.
  std::optional<std::string> busctl(const std::string& arguments) const {
    return command_output("busctl --address=" + shell_quote(address_) + " " + arguments);
  }
  bool has_name(const std::string& name) const {
    auto out = busctl("status " + shell_quote(name));
    return out.has_value();
  }

 private:
  fs::path dir_;
  Child child_;
  std::string address_;
};

// dunst on the current display and bus; its history is read back with dunstctl.
class Dunst {
 public:
  // `markup`: dunst's own setting ("full" reads markup in bodies and says so to its clients).
  explicit Dunst(const PrivateBus& bus, const std::string& markup = "no") {
    config_ = fs::temp_directory_path() / ("deskview-dunstrc-" + std::to_string(getpid()));
    std::ofstream(config_) << "[global]\n    markup = " << markup << "\n";
    child_ = Child({"dunst", "-config", config_.string()});
    if (!wait_until([&] { return bus.has_name("org.freedesktop.Notifications"); }))
      throw std::runtime_error("dunst did not take the notification service");
  }
  ~Dunst() {
    child_.stop();
    std::error_code ignored;
    fs::remove(config_, ignored);
  }
  void stop() { child_.stop(); }

  // The notifications dunst has shown, oldest first: (application name, summary, body). Shown
  // ones are closed first, since dunst's history holds only closed notifications.
  static std::vector<std::array<std::string, 3>> history() {
    command_output("dunstctl close-all");
    std::vector<std::array<std::string, 3>> out;
    auto text = command_output("dunstctl history");
    if (!text) return out;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("data") || parsed["data"].empty()) return out;
    for (const auto& n : parsed["data"][0])
      out.push_back({n["appname"]["data"].get<std::string>(), n["summary"]["data"].get<std::string>(),
                     n["body"]["data"].get<std::string>()});
    std::reverse(out.begin(), out.end());  // dunst lists the newest first
    return out;
  }

 private:
  fs::path config_;
  Child child_;
};

// The owner of the system tray selection of screen 0, or 0.
inline unsigned long tray_manager() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const unsigned long owner = XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False));
  XCloseDisplay(display);
  return owner;
}

// trayer, the stand-alone system tray, along the bottom edge.
class Trayer {
 public:
  Trayer() {
    child_ = Child({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--heighttype",
                    "pixel", "--height", "32", "--transparent", "false", "--tint", "0x203040", "--SetDockType",
                    "true"});
    if (!wait_until([] { return tray_manager() != 0; })) throw std::runtime_error("trayer did not take the tray");
  }
  ~Trayer() { stop(); }
  // Ends trayer and waits until the server has let its selection go: a tray started before that
  // would find the old one and quit.
  void stop() {
    child_.stop();
    wait_until([] { return tray_manager() == 0; });
  }

 private:
  Child child_;
};

// Windows on the display whose class instance is exactly `instance`.
inline std::vector<std::string> windows_of_class(const std::string& instance) {
  auto out = command_output("xdotool search --classname " + shell_quote("^" + instance + "$"));
  std::vector<std::string> ids;
  std::string line;
  for (char c : out.value_or("")) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (!line.empty()) ids.push_back(line);
    line.clear();
  }
  return ids;
}

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

// Where a window is on the screen, when it is shown.
inline std::optional<ScreenRect> viewable_geometry(const std::string& window) {
  auto out = command_output("xwininfo -id " + window);
  if (!out || out->find("IsViewable") == std::string::npos) return std::nullopt;
  auto field = [&](const std::string& name) {
    auto at = out->find(name);
    return at == std::string::npos ? -1 : std::stoi(out->substr(at + name.size()));
  };
  return ScreenRect{field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// The shown window with that class instance, once there is one.
inline std::optional<ScreenRect> shown_window(const std::string& instance, std::string* id = nullptr) {
  std::optional<ScreenRect> found;
  wait_until([&] {
    for (const auto& w : windows_of_class(instance))
      if (auto g = viewable_geometry(w); g && g->width > 1) {
        found = g;
        if (id) *id = w;
        return true;
      }
    return false;
  });
  return found;
}

#ifdef SNI_TEST_WATCHER
// The test StatusNotifierWatcher on the current bus.
class Watcher {
 public:
  Watcher(const PrivateBus& bus, bool with_host) {
    std::vector<std::string> argv = {SNI_TEST_WATCHER};
    if (!with_host) argv.push_back("--no-host");
    child_ = Child(argv);
    if (!wait_until([&] { return bus.has_name("org.kde.StatusNotifierWatcher"); }))
      throw std::runtime_error("the watcher did not start");
  }

 private:
  Child child_;
};

#endif

}  // namespace deskview::testing
