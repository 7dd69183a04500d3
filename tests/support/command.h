#pragma once
// Runs a command through the shell, for tests that check against an outside tool or drive a peer,
// and gives what it wrote on standard output.
#include <array>
#include <cstdio>
#include <string>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace test_support {

struct CommandResult {
  std::string output;  // standard output, whole
  int status = -1;     // exit status; -1 when the command could not start or did not exit
};

inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) result.output.append(chunk.data(), n);
  const int status = pclose(pipe);
#if defined(_WIN32)
  result.status = status;
#else
  result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return result;
}

// Standard output without its trailing line ends: a single value, or lines for a message.
inline std::string shell_output(const std::string& command) {
  std::string out = run_command(command).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace test_support
