#pragma once
// How long a test waits for a real engine, peer or child process. A wait bounds a failure, not a
// figure: the same steps take several times longer on a machine busy with other work, and a wait
// sized for a quiet machine then fails with nothing wrong. So every wait is stretched by the load
// per core the machine is under when the wait starts (never shortened, at most eight times), and
// the test's own time-out stays the bound on a hang.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace test_support {

// The load per core: the one-minute average, or the processes runnable right now when a burst has
// not reached the average yet; 1 on a quiet machine and where the system tells no load.
inline double load_stretch() {
  double load = 0, recent = 0, middle = 0, runnable = 0;
  char slash = 0;
  if (std::ifstream("/proc/loadavg") >> load >> recent >> middle >> runnable >> slash) load = std::max(load, runnable - 1);
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(load / cores, 1.0, 8.0);
}

inline std::chrono::milliseconds patience(std::chrono::milliseconds quiet) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(quiet.count() * load_stretch()));
}

inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds quiet,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience(quiet);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(poll);
  }
  return ok();
}

}  // namespace test_support
