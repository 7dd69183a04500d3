/*
 * Implements the file layer on Windows over CreateFileW and related calls. Every public function
 * first maps its path through host_path_of, and failures become Result errors carrying the
 * system's message text. ExclusiveFile and InputFile keep a HANDLE as an integer in fd_, with -1
 * meaning closed. FolderListing owns a heap FindState through an untyped dir_ pointer that
 * close_find frees. The queries differ on links: attributes_following and the path_exists and is_
 * functions resolve them, while is_reparse_point and entry_info look at the entry itself. Removals
 * retry briefly while the file is still held.
 */
#include "deskview/os/files.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "deskview/os/paths.h"
#include "win32_support.h"

// After <windows.h>, which it needs.
#include <objbase.h>

namespace deskview::os {
namespace {

using win32::error_text;
using win32::last_error_text;

// Reads the thread's last error, so call it straight after the failing API call, before another
// call can overwrite that code.
Result<void> last_failure() { return make_error(last_error_text()); }

// The open functions convert only handles already checked, so -1, the same bits as
// INVALID_HANDLE_VALUE, can mark a closed object.
HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t value_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Attributes of a path, following links; INVALID_FILE_ATTRIBUTES when it cannot be queried.
DWORD attributes_following(std::string_view path) {
  // A path that cannot be mapped counts as not queryable, so path_exists and the is_ functions
  // answer false instead of failing.
  const auto host = host_path_of(path);
  if (!host) return INVALID_FILE_ATTRIBUTES;
  // Opening the entry (without FILE_FLAG_OPEN_REPARSE_POINT) resolves any link on the way.
  win32::Handle handle(::CreateFileW(host->c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return INVALID_FILE_ATTRIBUTES;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return INVALID_FILE_ATTRIBUTES;
  return info.dwFileAttributes;
}

// Zero when the open handle is a regular file on disk; otherwise the error to report: the text for
// a folder, or for an invalid argument (a pipe, a console, a device).
DWORD not_a_regular_file(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
  BY_HANDLE_FILE_INFORMATION info{};
  // A failed query returns its own error code, which is nonzero, so the caller still refuses the
  // handle.
  if (!::GetFileInformationByHandle(handle, &info)) return ::GetLastError();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
  return 0;
}

Result<void> write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call; for example, a 3 GiB buffer
    // needs at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return last_failure();
    // A short write advances only by what was written, and the loop sends the rest from the first
    // unwritten byte.
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

// ---- ExclusiveFile ------------------------------------------------------------------------

std::expected<ExclusiveFile, OpenError> ExclusiveFile::open(std::string_view path,
                                                            Disposition disposition, Access access,
                                                            Links links) {
  // The first OpenError field is set only for a sharing violation; a path that cannot be mapped
  // reports false with the mapping's message.
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(OpenError{false, host.error().message});
  // Appending: write access that can only add at the end (no FILE_WRITE_DATA), so the content of
  // a lock file is never touched.
  const DWORD desired = access == Access::append
                            ? FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE
                            : GENERIC_READ | GENERIC_WRITE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Links are followed by default; not_followed opens a link at the path as itself.
  if (links == Links::not_followed) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Share mode 0: every other open of the file fails with a sharing violation while we hold it.
  const HANDLE handle = ::CreateFileW(
      host->c_str(), desired, 0, nullptr,
      disposition == Disposition::open_always ? OPEN_ALWAYS : OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A sharing violation means someone else has the file open, which callers can tell apart from
    // other failures through the first field.
    return std::unexpected(OpenError{code == ERROR_SHARING_VIOLATION, error_text(code)});
  }
  // Checked on the handle itself, so the type tested is that of the file actually held; the handle
  // is closed before the refusal is reported.
  if (const DWORD refused = not_a_regular_file(handle)) {
    ::CloseHandle(handle);
    return std::unexpected(OpenError{false, error_text(refused)});
  }
  return ExclusiveFile(value_of(handle));
}

void ExclusiveFile::close() {
  // exchange resets fd_ before the close, so a second close does nothing.
  if (fd_ != -1) ::CloseHandle(handle_of(std::exchange(fd_, -1)));
}

// ---- InputFile ----------------------------------------------------------------------------

Result<InputFile> InputFile::open(std::string_view path) {
  // Follows links by default.
  return open(path, ExclusiveFile::Links::followed);
}

Result<InputFile> InputFile::open(std::string_view path, ExclusiveFile::Links links) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  const DWORD flags = FILE_ATTRIBUTE_NORMAL |
                      (links == ExclusiveFile::Links::not_followed ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // Unlike ExclusiveFile, a reader shares read, write and delete access, so other opens, and a
  // rename or delete of the file, are not blocked while it is read.
  const HANDLE handle = ::CreateFileW(host->c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return make_error(last_error_text());
  if (const DWORD refused = not_a_regular_file(handle)) {
    ::CloseHandle(handle);
    return make_error(error_text(refused));
  }
  return InputFile(value_of(handle));
}

// A moved-from file holds -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    // The handle already held is closed before taking over the other one; the self check keeps a
    // self-move from closing its own handle.
    if (fd_ != -1) ::CloseHandle(handle_of(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ != -1) ::CloseHandle(handle_of(fd_));
}

Result<std::size_t> InputFile::read(std::span<unsigned char> buffer) {
  DWORD got = 0;
  // ReadFile takes a DWORD count, so at most 1 GiB is read per call; a result of zero bytes marks
  // the end of the file, which read_file uses to stop.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(handle_of(fd_), buffer.data(), want, &got, nullptr))
    return make_error(last_error_text());
  return got;
}

Result<std::uint64_t> InputFile::size() const {
  LARGE_INTEGER size{};
  // Takes the size from the open handle, so it describes the file held even if the path has since
  // been renamed.
  if (!::GetFileSizeEx(handle_of(fd_), &size)) return make_error(last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

// ---- queries ------------------------------------------------------------------------------

Result<bool> is_reparse_point(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // The entry itself: FILE_FLAG_OPEN_REPARSE_POINT opens a link rather than what it names.
  win32::Handle handle(::CreateFileW(
      host->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return make_error(last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return make_error(last_error_text());
  // Any reparse point counts here, whatever its tag, whereas entry_info treats only name
  // surrogates as links.
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Returns nullopt when the entry or a folder on its path is missing, an error for any other
// failure, and otherwise the entry's kind, plus the size for files only.
Result<std::optional<EntryInfo>> entry_info(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // No access rights asked: only the metadata of the entry itself, never what a link names.
  win32::Handle handle(::CreateFileW(
      host->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return make_error(error_text(code));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  // The tag info supplies the reparse tag that separates links from other reparse points; the
  // standard info supplies the size.
  if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !::GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard))
    return make_error(last_error_text());
  EntryInfo entry;
  // Only name-surrogate reparse points, such as symbolic links and junctions, count as links;
  // other reparse points fall through to the folder and file checks.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
    entry.kind = EntryKind::link;
  else if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    entry.kind = EntryKind::folder;
  else if (::GetFileType(handle.get()) == FILE_TYPE_DISK)
    entry.kind = EntryKind::file;
  // An entry that is neither a link, a folder nor a disk file keeps the kind EntryInfo starts
  // with, and its size is left as EntryInfo sets it.
  if (entry.kind == EntryKind::file) entry.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return entry;
}

// Follows links, so a dangling link counts as absent, as does any entry that cannot be opened for
// whatever reason.
bool path_exists(std::string_view path) { return attributes_following(path) != INVALID_FILE_ATTRIBUTES; }

// Anything that is not a folder counts here, judged by the attributes of the link's target.
bool is_regular_file(std::string_view path) {
  const DWORD attributes = attributes_following(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_folder(std::string_view path) {
  const DWORD attributes = attributes_following(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- FolderListing ------------------------------------------------------------------------

namespace {

// Keeps the search handle together with the entry FindFirstFileExW already returned, since the
// first entry arrives with the open rather than from FindNextFileW.
struct FindState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = true;  // `data` holds an entry not handed out yet
};

// Accepts null, which is what a moved-from or exhausted listing holds.
void close_find(void* state) {
  auto* find = static_cast<FindState*>(state);
  if (find == nullptr) return;
  if (find->handle != INVALID_HANDLE_VALUE) ::FindClose(find->handle);
  delete find;
}

}  // namespace

// Lists through the pattern folder\*. FindExInfoBasic leaves out the short 8.3 name, which next
// never reads.
Result<FolderListing> FolderListing::open(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  std::wstring pattern = host->wstring();
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  // Owned by the returned FolderListing through dir_ and freed by close_find; the failure path
  // below deletes it directly.
  auto* find = new FindState;
  find->handle = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &find->data,
                                    FindExSearchNameMatch, nullptr, 0);
  if (find->handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    delete find;
    // A folder without entries at all (a drive root can be one) is an empty listing.
    if (code == ERROR_FILE_NOT_FOUND) return FolderListing(new FindState{INVALID_HANDLE_VALUE, {}, false});
    return make_error(error_text(code));
  }
  return FolderListing(find);
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    close_find(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

FolderListing::~FolderListing() { close_find(dir_); }

// Hands out one name per call and skips . and ..; at the end, or on an error, the find state is
// freed and dir_ set to null, so later calls return nullopt.
std::optional<Result<std::string>> FolderListing::next() {
  auto* find = static_cast<FindState*>(dir_);
  if (find == nullptr) return std::nullopt;
  for (;;) {
    // The entry from FindFirstFileExW is handed out first, and only after it is taken does
    // FindNextFileW advance.
    if (!find->pending) {
      if (find->handle == INVALID_HANDLE_VALUE || !::FindNextFileW(find->handle, &find->data)) {
        // A listing without a handle ends as if the search had run out.
        const DWORD code = find->handle == INVALID_HANDLE_VALUE ? ERROR_NO_MORE_FILES : ::GetLastError();
        close_find(std::exchange(dir_, nullptr));
        if (code == ERROR_NO_MORE_FILES) return std::nullopt;
        return make_error(error_text(code));
      }
    }
    find->pending = false;
    const std::wstring_view name(find->data.cFileName);
    if (name == L"." || name == L"..") continue;
    return win32::utf8(name);
  }
}

// ---- changes ------------------------------------------------------------------------------

Result<void> create_folder(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Fails when the parent is missing; create_folders builds the whole chain.
  if (!::CreateDirectoryW(host->c_str(), nullptr)) return last_failure();
  return {};
}

Result<void> create_folders(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Each ancestor below the drive root in turn, so that the error is the system's own.
  const std::wstring& text = host->native();
  // Starts at index 3 to step past a drive prefix; each cut at a backslash, or at the end, is one
  // ancestor. For C:\a\b, the prefixes tried are C:\a and then C:\a\b.
  for (std::size_t end = 3; end <= text.size(); ++end) {
    if (end < text.size() && text[end] != L'\\') continue;
    const std::wstring prefix = text.substr(0, end);
    if (prefix.size() <= 3) continue;
    if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    // An existing entry is accepted only when it is a folder; a file at that name reports
    // ERROR_ALREADY_EXISTS.
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      continue;
    return make_error(error_text(code));
  }
  return {};
}

Result<void> copy_file(std::string_view from, std::string_view to) {
  const auto source = host_path_of(from);
  if (!source) return std::unexpected(source.error());
  const auto target = host_path_of(to);
  if (!target) return std::unexpected(target.error());
  // FALSE lets the copy overwrite an existing target.
  if (!::CopyFileW(source->c_str(), target->c_str(), FALSE)) return last_failure();
  return {};
}

namespace {

// A program that has just ended may hold its image file and its working folder for a moment
// longer (the system lets go of them as it tears the process down): removals refused as in use
// are asked again for a short while before the refusal counts.
template <typename Remove>
Result<void> remove_when_released(Remove remove) {
  for (int attempt = 0;; ++attempt) {
    if (remove()) return {};
    const DWORD code = ::GetLastError();
    // Any other error is returned at once. A file still in use gets 21 attempts with 20 sleeps of
    // 25 ms between them, about half a second, before its last error is returned.
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || attempt == 20)
      return make_error(error_text(code));
    ::Sleep(25);
  }
}

}  // namespace

Result<void> remove_file(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // DeleteFileW refuses folders; remove_folder handles those.
  return remove_when_released([&] { return ::DeleteFileW(host->c_str()) != 0; });
}

Result<void> remove_folder(std::string_view path) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // RemoveDirectoryW removes only empty folders.
  return remove_when_released([&] { return ::RemoveDirectoryW(host->c_str()) != 0; });
}

Result<void> rename_path(std::string_view from, std::string_view to) {
  const auto source = host_path_of(from);
  if (!source) return std::unexpected(source.error());
  const auto target = host_path_of(to);
  if (!target) return std::unexpected(target.error());
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target file.
  if (!::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) return last_failure();
  return {};
}

Result<std::string> read_file(std::string_view path) {
  auto file = InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  unsigned char chunk[65536];
  // Reads 64 KiB at a time until a read returns zero; the file is opened following links, and
  // shared, so others may change it while it is read.
  for (;;) {
    auto got = file->read(chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk), *got);
  }
  return bytes;
}

Result<void> write_file(std::string_view path, std::string_view bytes) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // CREATE_ALWAYS truncates an existing file or makes a new one and follows links; FILE_SHARE_READ
  // lets others read, but not write, while the data goes in.
  win32::Handle handle(::CreateFileW(host->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return last_failure();
  return write_all(handle.get(), bytes);
}

Result<void> write_file_durably(std::string_view path, std::span<const std::uint8_t> bytes) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Unlike write_file: no sharing at all, and a link at the path is not followed.
  win32::Handle handle(::CreateFileW(host->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return last_failure();
  // A handle on a folder or on a non-disk file is refused before anything is written.
  if (const DWORD refused = not_a_regular_file(handle.get())) return make_error(error_text(refused));
  auto written = write_all(handle.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return written;
  // Returns success only after the system has written the file's buffered data to the device.
  if (!::FlushFileBuffers(handle.get())) return last_failure();
  return {};
}

Result<void> rename_durably(std::string_view from, std::string_view to) {
  const auto source = host_path_of(from);
  if (!source) return std::unexpected(source.error());
  const auto target = host_path_of(to);
  if (!target) return std::unexpected(target.error());
  // MOVEFILE_WRITE_THROUGH makes MoveFileExW return only after the move has been flushed to disk.
  if (!::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_failure();
  return {};
}

Result<std::string> create_private_temp_folder(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  // The returned path ends in a backslash, so the prefix can follow it directly; a length above
  // MAX_PATH means the buffer was too small.
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return make_error(last_error_text());
  // The user's own temporary folder is closed to other users; a random name nobody can guess
  // makes the folder ours alone.
  for (int attempt = 0; attempt < 16; ++attempt) {
    GUID guid{};
    // A failed CoCreateGuid is reported with the out-of-memory text.
    if (FAILED(::CoCreateGuid(&guid))) return make_error(error_text(ERROR_NOT_ENOUGH_MEMORY));
    wchar_t unique[40];
    ::StringFromGUID2(guid, unique, 40);
    // StringFromGUID2 writes the GUID in braces; skipping the brace and taking 8 characters keeps
    // its first 8 hex digits, so a prefix dv- gives a folder such as dv-1A2B3C4D.
    const std::wstring folder = std::wstring(base, length) + win32::wide(prefix) + std::wstring(unique + 1, 8);
    // CreateDirectoryW fails on an existing name instead of reusing it, so success means the
    // folder is new.
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return win32::utf8(folder);
    // Only a name clash is retried, with up to 16 names in all; any other failure ends the attempt
    // at once.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return make_error(last_error_text());
  }
  // Reached only after 16 clashes in a row.
  return make_error(error_text(ERROR_ALREADY_EXISTS));
}

// Creates the file only when the path is free. CREATE_NEW fails on an existing entry, share mode 0
// blocks every other open while writing, and a link at the path is not followed.
Result<void> write_new_program(std::string_view path, std::span<const std::uint8_t> bytes) {
  const auto host = host_path_of(path);
  if (!host) return std::unexpected(host.error());
  // Not inheritable (no security attributes): no child started meanwhile keeps it open.
  win32::Handle handle(::CreateFileW(host->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return last_failure();
  return write_all(handle.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace deskview::os
