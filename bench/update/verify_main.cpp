// Checks a package the way the updater does before staging it: read the file into memory, parse
// the public key and the signature, verify (Ed25519 over BLAKE2b-512 for prehashed signatures and
// the global signature over the trusted comment). Exit code 0 when valid, 1 otherwise.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "minisign.h"
#include "update_files.h"

static std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PUBLIC_KEY_FILE FILE SIGNATURE_FILE\n", argv[0]);
    return 2;
  }
  auto key = wemlo::desktop::parse_minisign_public_key_file(read_all(argv[1]));
  auto sig = wemlo::desktop::parse_minisign_signature_file(read_all(argv[3]));
  // The package is read as the start-up installation reads package.bin: whole, bounded.
  auto data = wemlo::desktop::read_limited_file(argv[2], wemlo::desktop::max_package_bytes);
  if (!key || !sig || !data) return 1;
  return wemlo::desktop::minisign_verify(*key, *sig, *data) ? 0 : 1;
}
