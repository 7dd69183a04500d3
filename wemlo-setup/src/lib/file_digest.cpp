/*
 * Streams the file through SHA-256 in chunks of HASH_CHUNK_BYTES and returns the digest as
 * lower-case hex. The first error from opening, reading, hashing or finishing is passed back
 * unchanged, and a read of zero bytes ends the loop.
 */
#include "wemlo/setup/file_digest.h"

#include <memory>
#include <span>

#include "deskview/os/files.h"
#include "deskview/os/sha256.h"
#include "deskview/hex.h"

namespace wemlo::setup {

deskview::Result<std::string> file_sha256_hex(std::string_view path) {
  auto file = deskview::os::InputFile::open(path);
  if (!file) return std::unexpected(file.error());

  auto sha256 = deskview::os::Sha256::start();
  if (!sha256) return std::unexpected(sha256.error());

  // The buffer is left uninitialised on purpose: only the first *read bytes of each chunk are ever
  // hashed.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(HASH_CHUNK_BYTES);
  for (;;) {
    const auto read = file->read(std::span(buffer.get(), HASH_CHUNK_BYTES));
    if (!read) return std::unexpected(read.error());
    if (*read == 0) break;
    if (auto added = sha256->update(std::span(buffer.get(), *read)); !added)
      return std::unexpected(added.error());
  }

  const auto digest = sha256->finish();
  if (!digest) return std::unexpected(digest.error());
  return deskview::lower_hex(*digest);
}

}  // namespace wemlo::setup
