#include <cstdio>
#include <cstdlib>
#include <string>

#include "deskview/error.h"

namespace deskview {

void fatal(std::string_view line) {
  // One write, so that a report from another thread cannot interleave with it.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace deskview
