#include "update_files.h"

#include "deskview/os/paths.h"
#include "texts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace wemlo::desktop {
namespace {

std::string errno_text() { return std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool sync_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

}  // namespace

std::expected<ByteBuffer, std::string> read_limited_file(
    const std::filesystem::path& path, std::uint64_t limit) {
  auto fail = [](std::string_view t) { return std::unexpected(std::string(t)); };
  struct stat entry {};
  if (path.empty() || ::lstat(path.c_str(), &entry) != 0) return fail(texts::update_file_unavailable);
  // Only a regular file is an update file. On Windows that is "neither a link nor a directory";
  // here FIFOs, sockets and devices are refused too, since opening a FIFO would block for ever.
  if (!S_ISREG(entry.st_mode) || std::uint64_t(entry.st_size) > limit)
    return fail(texts::invalid_update_file);
  // O_NOFOLLOW: a link swapped in after the check above is not followed either.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return fail(texts::update_file_unavailable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return fail(texts::update_file_unavailable);

  ByteBuffer bytes;
  const std::uint64_t cap = limit + 1;  // one byte past the limit tells a grown file
  // Room for what the metadata announced and the one byte that tells growth; more only if the
  // file really grew.
  if (!bytes.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(entry.st_size) + 1, cap))))
    return fail(texts::update_file_unreadable);
  while (bytes.size() < cap) {
    if (bytes.spare().empty()) {
      const auto grown = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(bytes.size() * 2, 4096));
      if (!bytes.reserve(std::size_t(grown))) return fail(texts::update_file_unreadable);
    }
    auto room = bytes.spare();
    const std::size_t want = std::size_t(std::min<std::uint64_t>(room.size(), cap - bytes.size()));
    ssize_t got = ::read(fd.get(), room.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(texts::update_file_unreadable);
    }
    if (got == 0) break;
    bytes.commit(std::size_t(got));
  }
  if (bytes.size() > limit) return fail(texts::update_file_too_large);
  return bytes;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  // Without waiting: a named pipe at the name has nobody reading and is no place for the bytes.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text());
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(std::strerror(EINVAL)));
  if (const int status = ::fcntl(fd.get(), F_GETFL); status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(errno_text());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    done += std::size_t(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text());
  if (::close(fd.release()) != 0) return std::unexpected(errno_text());
  return {};
}

bool update_file_missing(const std::filesystem::path& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) != 0 && errno == ENOENT;
}

bool remove_update_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

std::expected<void, std::string> rename_update_file(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text());
  sync_parent(to);  // best effort: the rename itself already happened
  return {};
}

std::expected<UpdateLock, std::string> open_update_lock(const std::filesystem::path& folder) {
  using deskview::os::ExclusiveFile;
  auto path = deskview::os::windows_path_of(folder / update_files::lock);
  if (!path) return std::unexpected(path.error());
  // Append-only, created if missing, never truncated; a link at the name is not followed. "No
  // sharing": a second opener, in this process or another, fails at once.
  auto file = ExclusiveFile::open(*path, ExclusiveFile::Disposition::open_always, ExclusiveFile::Access::append,
                                  ExclusiveFile::Links::not_followed);
  if (!file) return std::unexpected(file.error().text);
  return UpdateLock(std::move(*file));
}

}  // namespace wemlo::desktop
