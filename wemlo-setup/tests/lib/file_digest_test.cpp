/*
 * Checks file_sha256_hex against the system's sha256sum tool on files of sizes chosen around
 * HASH_CHUNK_BYTES, and checks that each failure is reported with the matching strerror text.
 * Every file is written under a TempFolder on the host, and win turns its host path into the
 * Windows form that file_sha256_hex takes. The failure cases cover a missing file, a path that
 * goes through a plain file, a folder, a named pipe and a link to an endless device.
 */
#include "wemlo/setup/file_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "command.h"
#include "deskview/os/paths.h"
#include "os_test_support.h"

namespace wemlo::setup {
namespace {

namespace fs = std::filesystem;
using deskview::os::testing::TempFolder;

// Calls value() on the result, so the path must have a Windows form.
std::string win(const fs::path& host) { return deskview::os::windows_path_of(host).value(); }

// What coreutils' sha256sum says of the same file.
std::string peer_digest(const fs::path& file) {
  const std::string line = test_support::run_command("sha256sum '" + file.string() + "'").output;
  // A failed or empty run yields "no output", which can never equal a 64-character digest, so the
  // comparison fails and shows the text.
  return line.size() >= 64 ? line.substr(0, 64) : "no output";
}

TEST(FileSha256Hex, AgreesWithSha256sumAroundTheChunkSize) {
  TempFolder folder;
  // The sizes cover empty input, a single byte, one below, at and one above a chunk, three whole
  // chunks and a large size, so every way a read can end at or near a chunk boundary is checked.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, HASH_CHUNK_BYTES - 1, HASH_CHUNK_BYTES,
                           HASH_CHUNK_BYTES + 1, 3 * HASH_CHUNK_BYTES, std::size_t{1000003}}) {
    SCOPED_TRACE(size);
    const fs::path file = folder.path() / ("data-" + std::to_string(size));
    std::string bytes(size, '\0');
    // The bytes depend on their position, so a chunk that is skipped, read twice or read out of
    // order changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is hashed.
    std::ofstream(file, std::ios::binary) << bytes;

    const auto digest = file_sha256_hex(win(file));
    ASSERT_TRUE(digest.has_value()) << digest.error().message;
    EXPECT_EQ(*digest, peer_digest(file));
  }
}

TEST(FileSha256Hex, EmptyFileGivesTheDigestOfNothing) {
  TempFolder folder;
  std::ofstream(folder.path() / "empty");
  EXPECT_EQ(file_sha256_hex(win(folder.path() / "empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSha256Hex, FailuresCarryTheSystemText) {
  TempFolder folder;
  const std::string missing = win(folder.path() / "missing.exe");
  // The second case passes through "plain", which is a file, so the system reports ENOTDIR rather
  // than ENOENT.
  EXPECT_EQ(file_sha256_hex(missing), deskview::make_error(std::strerror(ENOENT)));
  std::ofstream(folder.path() / "plain");
  EXPECT_EQ(file_sha256_hex(win(folder.path() / "plain" / "x")),
            std::unexpected(std::string(std::strerror(ENOTDIR))));
  // A folder opens on this system; the read is what fails, and its text is passed on.
  EXPECT_EQ(file_sha256_hex(win(folder.path())),
            std::unexpected(std::string(std::strerror(EISDIR))));
  // Named pipes and devices are no files: refused at once instead of waiting for a writer or
  // hashing for ever.
  ASSERT_EQ(::mkfifo((folder.path() / "pipe").c_str(), 0600), 0);
  // Opening this link reaches /dev/zero, which never ends when read, so only refusing it before
  // reading keeps the test from running forever.
  fs::create_symlink("/dev/zero", folder.path() / "endless");
  for (const char* name : {"pipe", "endless"})
    EXPECT_EQ(file_sha256_hex(win(folder.path() / name)),
              std::unexpected(std::string(std::strerror(EINVAL))))
        << name;
}

}  // namespace
}  // namespace wemlo::setup
