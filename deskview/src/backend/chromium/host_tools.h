#pragma once
// Small helpers that find and run the desktop's own programs (the folder chooser, notify-send).
#include <optional>
#include <string>
#include <vector>

#include "deskview/error.h"

namespace deskview::chromium {

// The full path of `name` on $PATH, if it is there.
std::optional<std::string> find_program(const std::string& name);

struct Captured {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string out;
};

// Runs argv[0] (looked up on $PATH) with standard output captured; waits for it to end.
Result<Captured> run_capture(const std::vector<std::string>& argv);

// Starts argv[0] without waiting; the child is reaped in the background.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace deskview::chromium
