#pragma once
// Starting the browser process so that it never outlives this program.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deskview/error.h"

namespace deskview::chromium {

// Starts `program` with `arguments` (argv[0] included) and exactly `environment`, standard input
// and output on /dev/null, standard error appended to `log` (or /dev/null), `commands` as its
// fd 3 and `events` as its fd 4, in a process group of its own, with default signal handling.
// The child is killed by the system when the thread that started it ends, however this process
// ends (an abort or SIGKILL included), so callers start it from a thread that lives as long as
// the browser is wanted: the main thread. Answers the process id, or why nothing started.
Result<int> spawn_engine(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment,
                         const std::optional<std::filesystem::path>& log, int commands, int events);

// Hands a command line to the browser running on `profile` as a second start of the engine
// would, over the browser's own socket for it; waits at most `limit` for the browser to take it,
// and gives up when `abandoned` (asked as it waits) says it is no longer wanted. The browser is
// never ended from here.
Result<void> hand_over_command_line(const std::filesystem::path& profile, const std::vector<std::string>& argv,
                                    std::chrono::milliseconds limit, const std::function<bool()>& abandoned);

// Whether the process is stopped (by SIGSTOP, or traced); false when it runs or is gone.
bool process_stopped(int pid);

}  // namespace deskview::chromium
