#pragma once
// Files and folders by Windows path text. Error texts are the system's own display texts of the
// failure, passed on unchanged.
//
// Every open here answers at once and only ever opens a regular file: a folder fails with the
// system's text for a folder, anything else that is no file (a named pipe, a device, a socket)
// with the text for an invalid argument, never waiting for a peer at the other end.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/error.h"

namespace deskview::os {

struct OpenError {
  bool sharing_violation = false;  // another handle holds the file
  std::string text;
};

// A file opened for reading and writing with no sharing: while the handle lives, every other
// open of the same file through this class fails as a sharing violation, in this process or in
// another. Used as a lock between processes.
class ExclusiveFile {
 public:
  enum class Disposition { open_existing, open_always };
  // Appending never changes what is in the file: a lock file stays as it is.
  enum class Access { read_write, append };
  // not_followed: a link at the path is never followed (Windows opens the link itself; where a
  // link cannot be opened as such the open fails); nothing the link names is touched.
  enum class Links { followed, not_followed };

  static std::expected<ExclusiveFile, OpenError> open(std::string_view path, Disposition disposition,
                                                      Access access = Access::read_write,
                                                      Links links = Links::followed);

  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;
  ~ExclusiveFile();

  bool is_open() const { return fd_ != -1; }
  void close();

 private:
  // A descriptor on Linux, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE there) when closed.
  explicit ExclusiveFile(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

// A file opened for reading that others may read, write and delete meanwhile.
class InputFile {
 public:
  static Result<InputFile> open(std::string_view path);
  // not_followed: a link at the path is not followed (see ExclusiveFile::Links).
  static Result<InputFile> open(std::string_view path, ExclusiveFile::Links links);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Reads up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<unsigned char> buffer);
  // The file's size now; it may still grow while it is read.
  Result<std::uint64_t> size() const;

 private:
  explicit InputFile(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

// Whether the entry itself (not what a link names) carries the reparse-point attribute. Every
// symbolic link and junction is one. An error when the entry cannot be queried.
Result<bool> is_reparse_point(std::string_view path);

// What a directory entry itself is, links not followed. A link is an entry that names another
// one (a symbolic link; on Windows a reparse point whose tag is a name surrogate, as symbolic
// links and junctions have; another reparse point counts as what it is). `size` is a file's.
enum class EntryKind { file, folder, link, other };
struct EntryInfo {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
};
// Nothing when there is no entry at the path (its folder may be missing too); the system's text
// when the entry cannot be queried.
Result<std::optional<EntryInfo>> entry_info(std::string_view path);

// These follow links and answer false for anything that cannot be queried.
bool path_exists(std::string_view path);
bool is_regular_file(std::string_view path);
bool is_folder(std::string_view path);

// The entries of a folder one at a time, without "." and "..".
class FolderListing {
 public:
  static Result<FolderListing> open(std::string_view path);

  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  // The next entry's name, an error in its place, or nothing at the end.
  std::optional<Result<std::string>> next();

 private:
  explicit FolderListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;
};

// All names in a folder, in the order the file system gives them.
Result<std::vector<std::string>> list_folder(std::string_view path);

// Creates one folder; fails when it exists.
Result<void> create_folder(std::string_view path);
// Creates a folder and every missing ancestor; succeeds when it exists already.
Result<void> create_folders(std::string_view path);

// Copies a file's bytes, replacing the target.
Result<void> copy_file(std::string_view from, std::string_view to);
Result<void> remove_file(std::string_view path);
// Removes an empty folder.
Result<void> remove_folder(std::string_view path);
// Moves a file or folder, replacing a target file.
Result<void> rename_path(std::string_view from, std::string_view to);

Result<std::string> read_file(std::string_view path);
// Creates or truncates the file and writes the bytes.
Result<void> write_file(std::string_view path, std::string_view bytes);

// For files that must survive a crash: creates or truncates a regular file (a link at the name
// is not followed, anything else than a regular file is refused without waiting), writes the
// bytes and has them on the disk before answering.
Result<void> write_file_durably(std::string_view path, std::span<const std::uint8_t> bytes);
// rename_path, and the new name on the disk before answering (as far as the system lets us).
Result<void> rename_durably(std::string_view from, std::string_view to);

// A new folder of this user's own in the temporary folder, its name starting with `prefix`.
Result<std::string> create_private_temp_folder(std::string_view prefix);
// A program file that did not exist before (a link at the name is not followed), runnable by its
// owner, holding the bytes; no child started meanwhile inherits it open.
Result<void> write_new_program(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace deskview::os
