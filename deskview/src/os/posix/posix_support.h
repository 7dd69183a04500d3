#pragma once
// Shared by the posix sources only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

namespace deskview::os::posix {

// The display text of an errno value, the way Windows passes on FormatMessage text.
inline std::string error_text(int errnum) {
  char buffer[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(errnum, buffer, sizeof buffer);
#else
  if (strerror_r(errnum, buffer, sizeof buffer) != 0) return "Unknown error " + std::to_string(errnum);
  return buffer;
#endif
}

// Opens a host file without ever waiting (a FIFO without a writer or reader, a device) and keeps
// the descriptor only when it names a regular file: Windows files are never pipes or devices, and
// a program that reads one would wait or read for ever. The kind is taken from the opened
// descriptor, so nothing swapped in after a check by name gets through. A folder fails with
// EISDIR, any other kind with EINVAL; the descriptor is blocking again when answered.
inline std::expected<int, int> open_regular(const char* path, int flags, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  int refused = 0;
  if (::fstat(fd, &info) != 0)
    refused = errno;
  else if (!S_ISREG(info.st_mode))
    refused = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  else if (const int status = ::fcntl(fd, F_GETFL); status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
    refused = errno;
  if (refused != 0) {
    ::close(fd);
    return std::unexpected(refused);
  }
  return fd;
}

}  // namespace deskview::os::posix
