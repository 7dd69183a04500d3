/*
 * Reports a message on POSIX systems. It always writes the text and a newline to stderr. When a
 * display is set and zenity is found on PATH, it also starts zenity with an info dialog and waits
 * until that dialog closes. If any dialog step fails, nothing more happens, since the stderr copy
 * is already written.
 */
#include "deskview/os/dialog.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace deskview::os {
namespace {

// A display counts only when DISPLAY or WAYLAND_DISPLAY is set to non-empty text.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

// The zenity program on PATH, if any.
std::optional<std::string> find_zenity() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // Empty PATH entries are skipped; they are not read as the current folder.
    if (!folder.empty()) {
      std::string candidate = folder + "/zenity";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

void message_box(std::string_view text, std::string_view caption) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  if (!has_display()) return;
  const auto zenity = find_zenity();
  if (!zenity) return;
  // --no-markup: the text is shown as written, never read as Pango markup.
  std::vector<std::string> args = {*zenity, "--info", "--no-markup", "--title=" + std::string(caption),
                                   "--text=" + std::string(text)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Spawn failure ends the call quietly.
  if (posix_spawn(&pid, zenity->c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  // waitpid is retried after signal interruptions, so the wait lasts until zenity exits.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace deskview::os
