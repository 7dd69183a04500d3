#include "deskview/os/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "posix_support.h"

// HKEY_CURRENT_USER is a folder tree: a folder per key, a file per string value holding its
// UTF-8 text, the default value in the file "@". The tree lives in $WEMLO_REGISTRY_DIR, else in
// wemlo-registry inside the user's configuration folder.
namespace deskview::os {
namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::optional<fs::path> registry_root() {
  if (std::string dir = env_or_empty("WEMLO_REGISTRY_DIR"); !dir.empty()) return fs::path(dir);
  if (fs::path config = env_or_empty("XDG_CONFIG_HOME"); config.is_absolute())
    return config / "wemlo-registry";
  if (std::string home = env_or_empty("HOME"); !home.empty())
    return fs::path(home) / ".config" / "wemlo-registry";
  return std::nullopt;
}

// A name the tree can hold as one file-system entry: ".." would leave the tree.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<fs::path> value_file(std::string_view subkey, std::string_view value_name) {
  auto root = registry_root();
  if (!root) return std::nullopt;
  fs::path path = *root;
  while (!subkey.empty()) {
    const std::size_t end = subkey.find('\\');
    const std::string_view part = subkey.substr(0, end);
    if (!usable_name(part)) return std::nullopt;
    path /= std::string(part);
    subkey = end == std::string_view::npos ? std::string_view() : subkey.substr(end + 1);
    if (end != std::string_view::npos && subkey.empty()) return std::nullopt;
  }
  if (value_name.empty()) return path / "@";
  if (!usable_name(value_name)) return std::nullopt;
  return path / std::string(value_name);
}

enum class ReadOutcome { ok, not_found, failed };

ReadOutcome read_whole(const fs::path& file, std::string& bytes) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::not_found : ReadOutcome::failed;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadOutcome::not_found;  // a key of that name is not a string value
  }
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  const auto file = value_file(subkey, value_name);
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

std::expected<void, std::string> hkcu_set_string(std::string_view subkey,
                                                 std::string_view value_name,
                                                 std::string_view text) {
  const auto file = value_file(subkey, value_name);
  if (!file) return std::unexpected(posix::error_text(EINVAL));
  std::error_code error;
  fs::create_directories(file->parent_path(), error);
  if (error) return std::unexpected(posix::error_text(error.value()));
  // Written beside and moved into place so a reader never sees half a value.
  std::string temporary = (file->parent_path() / ".write-XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(posix::error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return std::unexpected(posix::error_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), file->c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(posix::error_text(saved));
  }
  return {};
}

}  // namespace deskview::os
