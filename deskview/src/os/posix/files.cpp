/*
 * POSIX versions of the deskview::os file operations. Every public function first maps its path
 * with host_path_of and returns that mapping's error if it fails. System failures are reported
 * through posix::error_text. Files are opened through posix::open_regular, and reads and writes
 * retry on EINTR. ExclusiveFile adds a non-blocking flock. The durable operations add an fsync of
 * the file or of its parent folder.
 */
#include "deskview/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "deskview/os/paths.h"
#include "posix_support.h"

namespace deskview::os {
namespace {

using posix::error_text;

// Wraps an errno value as an error Result with its text.
Result<void> failure(int errnum) { return make_error(error_text(errnum)); }

// Follows symbolic links, unlike the lstat calls below. A path that cannot be mapped counts as
// absent.
bool stat_follow(std::string_view path, struct stat& info) {
  const auto host = host_path_of(path);
  return host && ::stat(host->c_str(), &info) == 0;
}

// Loops over short writes. If a write of 100 bytes returns 60, the next write covers the remaining
// 40. Interrupted writes are retried; any other error stops with its text.
Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// ---- ExclusiveFile ------------------------------------------------------------------------

std::expected<ExclusiveFile, OpenError> ExclusiveFile::open(std::string_view path,
                                                            Disposition disposition, Access access,
                                                            Links links) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(OpenError{false, host.error().message});
  // Append mode opens write-only with O_APPEND; every other access opens read-write.
  int flags = access == Access::append ? O_WRONLY | O_APPEND : O_RDWR;
  // Only open_always creates a missing file; the 0644 mode below applies only then, minus the
  // umask.
  if (disposition == Disposition::open_always) flags |= O_CREAT;
  if (links == Links::not_followed) flags |= O_NOFOLLOW;
  const auto fd = posix::open_regular(host->c_str(), flags, 0644);
  if (!fd) return std::unexpected(OpenError{false, error_text(fd.error())});
  // The lock belongs to this open file description, so a second open of the same file fails
  // even inside this process, as a second no-sharing open does on Windows.
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(*fd);
    // The first member is true only for EWOULDBLOCK, where another holder has the lock, so callers
    // can tell "in use" from other failures. The descriptor is closed before returning.
    return std::unexpected(OpenError{saved == EWOULDBLOCK, error_text(saved)});
  }
  return ExclusiveFile(*fd);
}

void ExclusiveFile::close() {
  // fd_ is reset first, so a second close, or the destructor after a close, does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---- InputFile ----------------------------------------------------------------------------

Result<InputFile> InputFile::open(std::string_view path) {
  // Links are followed by default.
  return open(path, ExclusiveFile::Links::followed);
}

Result<InputFile> InputFile::open(std::string_view path, ExclusiveFile::Links links) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  const auto fd = posix::open_regular(host->c_str(), O_RDONLY | (links == ExclusiveFile::Links::not_followed ? O_NOFOLLOW : 0));
  if (!fd) return make_error(error_text(fd.error()));
  return InputFile(*fd);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 at end of file; interrupted reads are retried.
Result<std::size_t> InputFile::read(std::span<unsigned char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_error(error_text(errno));
  }
}

Result<std::uint64_t> InputFile::size() const {
  struct stat info {};
  // Size of the open file, not of whatever the path names now.
  if (::fstat(static_cast<int>(fd_), &info) != 0) return make_error(error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// ---- queries ------------------------------------------------------------------------------

Result<bool> is_reparse_point(std::string_view path) {
  // lstat reports on a link itself; the result is true only for symbolic links.
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  struct stat info {};
  if (::lstat(host->c_str(), &info) != 0) return make_error(error_text(errno));
  return S_ISLNK(info.st_mode);
}

Result<std::optional<EntryInfo>> entry_info(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  struct stat info {};
  // A missing entry is an empty result, not an error.
  if (::lstat(host->c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return make_error(error_text(errno));
  }
  EntryInfo entry;
  // Any other type, such as a socket, keeps EntryInfo's default kind. size is set only for regular
  // files.
  if (S_ISREG(info.st_mode)) {
    entry.kind = EntryKind::file;
    entry.size = static_cast<std::uint64_t>(info.st_size);
  } else if (S_ISDIR(info.st_mode)) {
    entry.kind = EntryKind::folder;
  } else if (S_ISLNK(info.st_mode)) {
    entry.kind = EntryKind::link;
  }
  return entry;
}

// These three answer false on any failure, permission denied included, not only on absence.
bool path_exists(std::string_view path) {
  struct stat info {};
  return stat_follow(path, info);
}

bool is_regular_file(std::string_view path) {
  struct stat info {};
  return stat_follow(path, info) && S_ISREG(info.st_mode);
}

bool is_folder(std::string_view path) {
  struct stat info {};
  return stat_follow(path, info) && S_ISDIR(info.st_mode);
}

// ---- FolderListing ------------------------------------------------------------------------

Result<FolderListing> FolderListing::open(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  DIR* dir = ::opendir(host->c_str());
  if (dir == nullptr) return make_error(error_text(errno));
  return FolderListing(dir);
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// Yields names one at a time. At the end, or on an error, the folder is closed and dir_ cleared,
// so every later call gives nullopt. errno is zeroed before readdir because a null return means
// the end only when errno stays 0. "." and ".." are skipped.
std::optional<Result<std::string>> FolderListing::next() {
  if (dir_ == nullptr) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      const int saved = errno;
      ::closedir(static_cast<DIR*>(std::exchange(dir_, nullptr)));
      if (saved == 0) return std::nullopt;
      return make_error(error_text(saved));
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

// ---- changes ------------------------------------------------------------------------------

Result<void> create_folder(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Fails if the folder exists or its parent is missing; 0755 is reduced by the umask.
  if (::mkdir(host->c_str(), 0755) != 0) return failure(errno);
  return {};
}

Result<void> create_folders(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  std::error_code error;
  // Creates missing parents too; an existing folder is not an error.
  std::filesystem::create_directories(*host, error);
  if (error) return failure(error.value());
  return {};
}

Result<void> copy_file(std::string_view from, std::string_view to) {
  const auto source = host_path_of(from);
  if (!source) return std::unexpected(source.error());
  const auto target = host_path_of(to);
  if (!target) return std::unexpected(target.error());
  // The target is opened only after the source opened and its mode was read, so a missing source
  // leaves the target untouched.
  const auto in = posix::open_regular(source->c_str(), O_RDONLY);
  if (!in) return failure(in.error());
  struct stat info {};
  if (::fstat(*in, &info) != 0) {
    const int saved = errno;
    ::close(*in);
    return failure(saved);
  }
  // The copy keeps the source's permission bits: a copied program must stay runnable.
  const auto target_fd = posix::open_regular(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 07777);
  if (!target_fd) {
    ::close(*in);
    return failure(target_fd.error());
  }
  const int out = *target_fd;
  Result<void> result;
  // An existing target keeps its old mode through O_TRUNC; set it like a new file's.
  if (::fchmod(out, info.st_mode & 07777) != 0) result = failure(errno);
  // Copies through a 64 KiB stack buffer until read returns 0.
  char chunk[65536];
  // The loop runs only while no step has failed, so a failed fchmod skips the copy.
  while (result) {
    const ssize_t n = ::read(*in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = failure(errno);
      break;
    }
    if (n == 0) break;
    result = write_all(out, std::string_view(chunk, static_cast<std::size_t>(n)));
    if (!result) break;
  }
  ::close(*in);
  // A failed close is reported only if nothing failed earlier; the first failure's text wins.
  if (::close(out) != 0 && result) result = failure(errno);
  return result;
}

Result<void> remove_file(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  if (::unlink(host->c_str()) != 0) return failure(errno);
  return {};
}

Result<void> remove_folder(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  if (::rmdir(host->c_str()) != 0) return failure(errno);
  return {};
}

Result<void> rename_path(std::string_view from, std::string_view to) {
  const auto source = host_path_of(from);
  if (!source) return std::unexpected(source.error());
  const auto target = host_path_of(to);
  if (!target) return std::unexpected(target.error());
  // POSIX rename replaces an existing target.
  if (::rename(source->c_str(), target->c_str()) != 0) return failure(errno);
  return {};
}

// Reads the whole file in 64 KiB chunks; the descriptor is closed on both paths.
Result<std::string> read_file(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  const auto opened = posix::open_regular(host->c_str(), O_RDONLY);
  if (!opened) return make_error(error_text(opened.error()));
  const int fd = *opened;
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return make_error(error_text(saved));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> write_file(std::string_view path, std::string_view bytes) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Truncates an existing file; a new file gets 0644 minus the umask.
  const auto opened = posix::open_regular(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return failure(opened.error());
  const int fd = *opened;
  auto result = write_all(fd, bytes);
  if (::close(fd) != 0 && result) result = failure(errno);
  return result;
}

namespace {

// Syncs the parent folder so that a name change inside it reaches storage. An empty parent means
// the current folder.
bool sync_folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Writes everything and closes; the first failure's text.
Result<void> write_and_close(int fd, std::span<const std::uint8_t> bytes, bool sync) {
  auto result = write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // fsync runs before close, and only when asked.
  if (result && sync && ::fsync(fd) != 0) result = failure(errno);
  if (::close(fd) != 0 && result) result = failure(errno);
  return result;
}

}  // namespace

Result<void> write_file_durably(std::string_view path, std::span<const std::uint8_t> bytes) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Without waiting: a named pipe at the name has nobody reading and is no place for the bytes.
  const auto fd = posix::open_regular(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return failure(fd.error());
  return write_and_close(*fd, bytes, true);
}

Result<void> rename_durably(std::string_view from, std::string_view to) {
  if (auto renamed = rename_path(from, to); !renamed) return renamed;
  // Best effort: the rename itself already happened.
  if (const auto target = host_path_of(to)) sync_folder_of(*target);
  return {};
}

Result<std::string> create_private_temp_folder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters and creates the folder with mode 0700, under TMPDIR if
  // it is set and non-empty, otherwise under /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return make_error(error_text(errno));
  // The host path is turned back into the program's path form; if that fails, the new folder is
  // removed and the error returned.
  auto folder = windows_path_of(pattern);
  // A folder nobody can be told of is of no use to anyone.
  if (!folder) ::rmdir(pattern.c_str());
  return folder;
}

Result<void> write_new_program(std::string_view path, std::span<const std::uint8_t> bytes) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // O_CLOEXEC: no child started meanwhile may keep the file open for writing, or starting it
  // would fail as busy.
  const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return failure(errno);
  // No fsync: the program is written and closed only.
  return write_and_close(fd, bytes, false);
}

}  // namespace deskview::os
