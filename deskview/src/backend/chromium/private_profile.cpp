#include "private_profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

namespace deskview::chromium {
namespace {

constexpr const char* kLockName = "owner.lock";

// A folder whose lock file does not exist yet may be one that another program has just made and
// is about to lock: only one that has stood unlocked this long counts as left over.
constexpr auto kUnlockedGrace = std::chrono::seconds(60);

// The engine marks a profile in use with a link "SingletonLock" to "<host>-<process id>".
bool engine_still_running(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(folder / "SingletonLock", ec).string();
  if (ec) return false;
  const auto dash = target.rfind('-');
  if (dash == std::string::npos) return true;  // not understood: assume in use
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  if (target.substr(0, dash) != host) return true;  // another machine's: not ours to judge
  const int pid = std::atoi(target.c_str() + dash + 1);
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes `folder` when its owner is gone; answers whether it did.
bool remove_if_left_over(const std::filesystem::path& folder, const struct stat& info) {
  std::error_code ec;
  int fd = ::open((folder / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    // No lock file: just made by a program about to lock it, or made by one that never locks
    // (an older build). The engine's own lock then tells whether a browser still uses it.
    auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
    return age > kUnlockedGrace && !engine_still_running(folder) && std::filesystem::remove_all(folder, ec) > 0;
  }
  // A running owner holds the lock and the try fails. Taken here, the owner is gone; the lock is
  // let go when the descriptor closes, after the folder is removed.
  bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && std::filesystem::remove_all(folder, ec) > 0;
  ::close(fd);
  return removed;
}

}  // namespace

int sweep_private_profiles(const std::filesystem::path& root) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kPrivateProfilePrefix)) continue;
    struct stat info{};
    // Never follow a link, never touch another user's folder (the temporary folder is shared).
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (remove_if_left_over(it->path(), info)) ++removed;
  }
  return removed;
}

Result<PrivateProfile> PrivateProfile::create(const std::filesystem::path& root) {
  std::string pattern = (root / (std::string(kPrivateProfilePrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return make_error("cannot make a private profile folder: " + std::string(std::strerror(errno)));
  std::filesystem::path folder = pattern;
  int fd = ::open((folder / kLockName).c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return make_error("cannot lock the private profile folder: " + why);
  }
  return PrivateProfile(std::move(folder), fd);
}

PrivateProfile::PrivateProfile(PrivateProfile&& other) noexcept
    : path_(std::move(other.path_)), lock_(other.lock_) {
  other.lock_ = -1;
}

PrivateProfile::~PrivateProfile() {
  if (lock_ < 0) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  ::close(lock_);
}

}  // namespace deskview::chromium
