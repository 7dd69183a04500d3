#include "folder_dialog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "host_tools.h"

extern char** environ;

namespace deskview::chromium {

namespace {

struct Running {
  pid_t pid = -1;
  int out = -1;
};

// Starts the dialog with its standard output on a pipe. It gets the terminate signal when the
// thread that started it ends, which this thread does only after the dialog has answered or when
// the whole program goes: the dialog never stays on the screen without its owner.
Result<Running> start(const std::string& program, std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return make_error(std::string("pipe: ") + std::strerror(errno));
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return make_error(std::string("cannot start the folder dialog: ") + std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null_in = open("/dev/null", O_RDONLY);
    int null_err = open("/dev/null", O_WRONLY);
    if (null_in >= 0) dup2(null_in, 0);
    dup2(fds[1], 1);
    if (null_err >= 0) dup2(null_err, 2);
    execve(program.c_str(), raw.data(), environ);
    _exit(127);
  }
  ::close(fds[1]);
  return Running{pid, fds[0]};
}

int finish(Running& r, std::string& out) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(r.out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(r.out);
  int status = 0;
  while (waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The nearest folder at or above `p` that exists.
std::filesystem::path existing_folder_near(std::filesystem::path p) {
  std::error_code ec;
  while (!p.empty()) {
    if (std::filesystem::is_directory(p, ec)) return p;
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return {};
}

// Moves the dialog so that its centre is its owner's.
void centre_on(X11Windows& x11, XWindowId dialog, XWindowId owner) {
  auto around = x11.frame_rect(owner);
  auto frame = x11.frame_rect(dialog);
  if (!around || !frame) return;
  const auto centred = [](std::int32_t start, std::uint32_t outer, std::uint32_t inner) {
    return start + (static_cast<std::int32_t>(outer) - static_cast<std::int32_t>(inner)) / 2;
  };
  x11.move(dialog, PhysicalPosition{centred(around->position.x, around->size.width, frame->size.width),
                                    centred(around->position.y, around->size.height, frame->size.height)});
}

}  // namespace

FolderPickResult pick_folder(X11Windows* x11, XWindowId owner, const std::filesystem::path& start_folder,
                             const std::string& title, const std::string& ok_label) {
  const auto failed = [](FolderPickFailure::Step step, Error error) {
    return std::unexpected(FolderPickFailure{step, std::move(error)});
  };
  auto program = find_program("yad");
  if (!program) return failed(FolderPickFailure::Step::prepare, Error{"the folder dialog (yad) is not installed"});
  std::filesystem::path from = start_folder;
  // The dialog lets the user type a name; a folder that does not exist is not an answer, and the
  // dialog opens again where the typed path stops existing, as a dialog that insists on an
  // existing path would stay open.
  for (;;) {
    std::vector<std::string> argv = {"yad", "--file-selection", "--directory"};
    if (!from.empty()) {
      std::string f = from.string();
      if (f.back() != '/') f += '/';
      argv.push_back("--filename=" + f);
    }
    if (!title.empty()) argv.push_back("--title=" + title);
    // The stock Cancel button: its label is the desktop's own, in the user's language.
    argv.push_back("--button=gtk-cancel:1");
    if (!ok_label.empty()) argv.push_back("--button=" + ok_label + ":0");
    auto running = start(*program, std::move(argv));
    if (!running) return failed(FolderPickFailure::Step::prepare, running.error());
    bool modal = false;
    if (x11 && owner) {
      // Owned by the program's window: kept above it, centred on it and modal to it, so that
      // the window takes no input while the dialog is up. A dialog the window manager cannot be
      // told about is still a working dialog.
      if (auto dialog = x11->find_new_window(running->pid, {})) {
        x11->set_transient_for(*dialog, owner);
        centre_on(*x11, *dialog, owner);
      }
      modal = x11->begin_modal(owner).has_value();
    }
    std::string out;
    int code = finish(*running, out);
    if (modal) x11->end_modal(owner);
    // 1: Cancel; 252: closed without a button.
    if (code == 1 || code == 252) return FolderPick{};
    if (code != 0) return failed(FolderPickFailure::Step::show, Error{"the folder dialog failed"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty()) return FolderPick{};
    std::filesystem::path chosen(out);
    std::error_code ec;
    if (std::filesystem::is_directory(chosen, ec)) return FolderPick{chosen};
    from = existing_folder_near(chosen);
  }
}

}  // namespace deskview::chromium
