// Prints the SHA-256 of each file named on the command line the way sha256sum does, through the
// installer's own digest, so the two can be timed as whole processes on the same file.
#include <cstdio>

#include "deskview/os/paths.h"
#include "wemlo/setup/file_digest.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const auto digest = wemlo::setup::file_sha256_hex(deskview::os::windows_path_of(argv[i]).value());
    if (digest) {
      std::printf("%s  %s\n", digest->c_str(), argv[i]);
    } else {
      std::fprintf(stderr, "%s: %s\n", argv[i], digest.error().message.c_str());
      status = 1;
    }
  }
  return status;
}
