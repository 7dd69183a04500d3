#pragma once
// Shared by the posix sources only.
#include <cerrno>
#include <cstring>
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

}  // namespace deskview::os::posix
