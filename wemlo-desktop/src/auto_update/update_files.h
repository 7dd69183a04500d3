// The update folder and the file operations the updater performs in it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.h"
#include "deskview/error.h"
#include "deskview/os/files.h"

namespace wemlo::desktop {

// File names inside the `updates` folder.
namespace update_files {
inline constexpr std::string_view folder = "updates";
inline constexpr std::string_view lock = "updater.lock";
inline constexpr std::string_view package_next = "package.next";
inline constexpr std::string_view package_bin = "package.bin";
inline constexpr std::string_view pending_next = "pending.next";
inline constexpr std::string_view pending_json = "pending.json";
inline constexpr std::string_view attempted_version = "attempted-version.txt";
}  // namespace update_files

// Read limits.
inline constexpr std::uint64_t max_record_bytes = 65'536;
inline constexpr std::uint64_t max_package_bytes = 134'217'728;
inline constexpr std::uint64_t max_attempted_version_bytes = 128;

// Reads a whole update file without ever reading more than limit + 1 bytes. Links, directories
// and other non-regular entries are refused without being opened or followed.
deskview::Result<ByteBuffer> read_limited_file(
    const std::filesystem::path& path, std::uint64_t limit);

// Whether a release's version text can be recorded in `attempted-version.txt` and read back.
inline bool fits_attempted_version_marker(std::string_view version_text) {
  return version_text.size() <= max_attempted_version_bytes;
}

// Whether write_whole_file can put a file at `path`: nothing is there yet, or a regular file
// (links are not followed; a link, a folder or a pipe at the name is never written through).
bool update_file_writable(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes`, then flushes them to disk, so that a
// name the file is later renamed to never points at a half-written file. A link at `path` is not
// followed and anything but a regular file is refused (the write fails at once).
deskview::Result<void> write_whole_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);
// Deletes a file (not a directory); false when nothing was deleted.
bool remove_update_file(const std::filesystem::path& path);
// Renames `from` to `to`, replacing a file already at `to`, and makes the rename durable.
deskview::Result<void> rename_update_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// The held `updater.lock`: the file opened with no sharing, so that no other opener can have it
// at the same time. Destroying the value releases it; the program keeps it for its life.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(deskview::os::ExclusiveFile file) : file_(std::move(file)) {}
  bool held() const { return file_ && file_->is_open(); }

 private:
  std::optional<deskview::os::ExclusiveFile> file_;
};

// Opens (creating if needed, never truncating) `updater.lock` in `folder` for appending only and
// takes it exclusively. Fails at once when another opener holds it, when the name is a link, or
// when it is anything but a file (a named pipe there must not hold the start-up up).
deskview::Result<UpdateLock> open_update_lock(const std::filesystem::path& folder);

}  // namespace wemlo::desktop
