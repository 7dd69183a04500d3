#pragma once
// One running instance per application identifier and user: an exclusive lock on a file in the
// user's runtime folder, and a Unix socket beside it through which a later launch hands its
// arguments and working folder to the running instance.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deskview/error.h"

namespace deskview {

struct SingleInstancePaths {
  std::filesystem::path folder;
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// $XDG_RUNTIME_DIR when it is a folder of ours, else /tmp/deskview-<uid>/ (made 0700 and checked
// to be ours and closed to others).
Result<SingleInstancePaths> single_instance_paths(const std::string& identifier);

class SingleInstance {
 public:
  // Called on the listener thread with what a later launch sent; answers when the running
  // instance has dealt with it (or gave up waiting for its main thread).
  using OnLaunch = std::function<void(std::vector<std::string> args, std::string working_dir)>;

  // Takes the lock and starts listening. When another process holds the lock, hands this
  // process's arguments and working folder over and ends the process with code 0.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier, OnLaunch on_launch);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  void listen_loop();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  OnLaunch on_launch_;
  std::thread listener_;
};

// Limits of the hand-over, shared by both sides.
inline constexpr int kHandOverConnectTries = 40;
inline constexpr int kHandOverRetryMs = 25;
inline constexpr int kHandOverLimitMs = 10'000;

}  // namespace deskview
