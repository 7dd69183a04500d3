#include "deskview/os/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/ustring.h>

#include "posix_support.h"
#include "deskview/percent_decode.h"

// HKEY_CURRENT_USER is a folder tree: a folder per key, a file per string value holding its
// UTF-8 text, the default value in the file "@". Names match whatever their letter case, as
// Windows matches them. A key and a value of one name under the same key cannot both be held:
// writing the second fails. The tree lives in $DESKVIEW_REGISTRY_DIR, else in
// wemlo-registry inside the user's configuration folder.
namespace deskview::os {
namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::optional<fs::path> registry_root() {
  if (std::string dir = env_or_empty("DESKVIEW_REGISTRY_DIR"); !dir.empty()) return fs::path(dir);
  if (fs::path config = env_or_empty("XDG_CONFIG_HOME"); config.is_absolute())
    return config / "wemlo-registry";
  if (std::string home = env_or_empty("HOME"); !home.empty())
    return fs::path(home) / ".config" / "wemlo-registry";
  return std::nullopt;
}

// Key and value names of Windows text that the tree can hold: "." and ".." would leave or
// stay in the tree, and a zero byte ends a host path.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('\0') == std::string_view::npos;
}

// The default value's file.
constexpr std::string_view kDefaultValueFile = "@";

// A name as a file-system entry: "%" and "/" are written as "%25" and "%2F", and a name that is
// exactly "@" as "%40", so that every name has its own entry and the default value's "@" no other.
// Reversible by decode_name; names stored before this form (holding neither) read back the same.
std::string encode_name(std::string_view name) {
  if (name == kDefaultValueFile) return "%40";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

std::string decode_name(std::string_view entry) { return percent_decode(entry); }

// Windows compares registry names without regard to case, by upper-casing each UTF-16 unit.
std::u16string upper_case_units(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, name.data(), static_cast<int32_t>(name.size()),
                       0xFFFD, nullptr, &status);
  std::u16string units(static_cast<std::size_t>(std::max(length, 0)), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), length, &length, name.data(),
                       static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  for (char16_t& unit : units)
    if (!U16_IS_SURROGATE(unit)) unit = static_cast<char16_t>(u_toupper(unit));
  return units;
}

enum class EntryKind { key, value };

bool has_kind(const fs::path& path, EntryKind kind) {
  std::error_code error;
  const bool folder = fs::is_directory(path, error);
  if (error) return false;
  return kind == EntryKind::key ? folder : !folder && fs::exists(path, error);
}

// The entry of folder that holds name: its own encoded entry when that exists, else the first
// (in name order) whose decoded name is the same when case is ignored.
std::optional<fs::path> find_entry(const fs::path& folder, std::string_view name, EntryKind kind) {
  const fs::path exact = folder / encode_name(name);
  if (has_kind(exact, kind)) return exact;
  const std::u16string wanted = upper_case_units(name);
  std::vector<fs::path> matches;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (entry == kDefaultValueFile) continue;
    if (upper_case_units(decode_name(entry)) == wanted && has_kind(it->path(), kind))
      matches.push_back(it->path());
  }
  if (matches.empty()) return std::nullopt;
  return *std::min_element(matches.begin(), matches.end());
}

// Splits "a\b\c" into its key names; nothing when a name is empty or unusable.
std::optional<std::vector<std::string_view>> key_names(std::string_view subkey) {
  std::vector<std::string_view> names;
  while (!subkey.empty()) {
    const std::size_t end = subkey.find('\\');
    const std::string_view part = subkey.substr(0, end);
    if (!usable_name(part)) return std::nullopt;
    names.push_back(part);
    subkey = end == std::string_view::npos ? std::string_view() : subkey.substr(end + 1);
    if (end != std::string_view::npos && subkey.empty()) return std::nullopt;
  }
  return names;
}

// The file of an existing value, matched as Windows matches names.
std::optional<fs::path> existing_value_file(std::string_view subkey, std::string_view value_name) {
  auto root = registry_root();
  const auto names = key_names(subkey);
  if (!root || !names) return std::nullopt;
  if (!value_name.empty() && !usable_name(value_name)) return std::nullopt;
  fs::path path = *root;
  for (std::string_view name : *names) {
    auto next = find_entry(path, name, EntryKind::key);
    if (!next) return std::nullopt;
    path = std::move(*next);
  }
  if (value_name.empty()) return path / kDefaultValueFile;
  return find_entry(path, value_name, EntryKind::value);
}

// The file a value is written to, creating missing keys; an existing key or value keeps the
// letter case it was created with, as on Windows.
std::expected<fs::path, int> value_file_for_writing(std::string_view subkey,
                                                   std::string_view value_name) {
  auto root = registry_root();
  const auto names = key_names(subkey);
  if (!root || !names) return std::unexpected(EINVAL);
  if (!value_name.empty() && !usable_name(value_name)) return std::unexpected(EINVAL);
  std::error_code error;
  fs::create_directories(*root, error);
  if (error) return std::unexpected(error.value());
  fs::path path = *root;
  for (std::string_view name : *names) {
    if (auto next = find_entry(path, name, EntryKind::key)) {
      path = std::move(*next);
      continue;
    }
    path /= encode_name(name);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  if (value_name.empty()) return path / kDefaultValueFile;
  if (auto existing = find_entry(path, value_name, EntryKind::value)) return *existing;
  return path / encode_name(value_name);
}

enum class ReadOutcome { ok, not_found, failed };

// The largest value file read. Windows keeps a value of the standard registry format within
// 1 MB; a file past that is no value Windows could hold, and is refused before it is read.
constexpr std::uint64_t kMaxValueFileBytes = 1 << 20;

ReadOutcome read_whole(const fs::path& file, std::string& bytes) {
  // Without waiting: a pipe stored at a value's name must not hold the reader up.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::not_found : ReadOutcome::failed;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadOutcome::not_found;  // a key of that name is not a string value
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxValueFileBytes) {
    ::close(fd);
    return ReadOutcome::failed;
  }
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A file that grows past the bound while it is read is refused the same way.
    if (n < 0 || bytes.size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) > kMaxValueFileBytes) {
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::ok;
}

std::optional<std::u16string> utf16_of(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                       0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string text(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(text.data(), length, &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return text;
}

}  // namespace

RegistryStatus hkcu_get_string(std::string_view subkey, std::string_view value_name,
                               char16_t* buffer, std::uint32_t* size_bytes) {
  if (size_bytes == nullptr) return RegistryStatus::failed;
  const auto file = existing_value_file(subkey, value_name);
  if (!file) return RegistryStatus::not_found;
  std::string bytes;
  switch (read_whole(*file, bytes)) {
    case ReadOutcome::ok: break;
    case ReadOutcome::not_found: return RegistryStatus::not_found;
    case ReadOutcome::failed: return RegistryStatus::failed;
  }
  if (bytes.size() > 0x3FFFFFFF) return RegistryStatus::failed;
  auto text = utf16_of(bytes);
  if (!text) return RegistryStatus::failed;
  // The stored data carries its terminating zero, as REG_SZ data written by Windows does.
  const std::uint64_t needed = (static_cast<std::uint64_t>(text->size()) + 1) * 2;
  if (needed > UINT32_MAX) return RegistryStatus::failed;
  if (buffer == nullptr) {
    *size_bytes = static_cast<std::uint32_t>(needed);
    return RegistryStatus::ok;
  }
  if (*size_bytes < needed) {
    *size_bytes = static_cast<std::uint32_t>(needed);
    return RegistryStatus::more_data;
  }
  std::memcpy(buffer, text->c_str(), needed);
  *size_bytes = static_cast<std::uint32_t>(needed);
  return RegistryStatus::ok;
}

Result<void> hkcu_set_string(std::string_view subkey,
                             std::string_view value_name,
                             std::string_view text) {
  const auto file = value_file_for_writing(subkey, value_name);
  if (!file) return make_error(posix::error_text(file.error()));
  // Written beside and moved into place so a reader never sees half a value. No encoded name
  // holds "%" followed by anything but two hexadecimal digits, so the temporary name is no value's.
  std::string temporary = (file->parent_path() / "%write-XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return make_error(posix::error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return make_error(posix::error_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), file->c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return make_error(posix::error_text(saved));
  }
  return {};
}

}  // namespace deskview::os
