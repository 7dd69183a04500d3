/*
 * Maps Windows drive paths to host paths and back, and answers known-folder queries, for a program
 * that sees the host through Windows paths. Drive C is the host root and every other drive letter
 * is rooted at an absolute folder named by a `DESKVIEW_DRIVE_<letter>` variable. The reverse
 * mapping always answers a C: path, and known folders are found through `XDG_DATA_HOME` or the
 * home folder and handed back in that Windows form.
 */
#include "deskview/os/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "path_parts.h"
#include "posix_support.h"

namespace deskview::os {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An unset variable and one set to an empty text both give an empty string, which callers treat
// alike.
std::string non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

Result<std::filesystem::path> home_folder() {
  std::string home = non_empty_env("HOME");
  if (!home.empty()) return std::filesystem::path(home);
  // `HOME` wins when set; otherwise the password database entry of the real user is read into a
  // fixed 16384-byte buffer.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // A lookup failure passes on its error number, while a missing user or an empty home field
  // counts as ENOENT.
  if (rc != 0) return make_error(posix::error_text(rc));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return make_error(posix::error_text(ENOENT));
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> host_path_of(std::string_view windows_path) {
  // Only "X:" followed by a separator is accepted, with an ASCII drive letter and no zero byte
  // anywhere, since a zero byte would end the host path early.
  if (windows_path.size() < 3 || !is_ascii_letter(windows_path[0]) || windows_path[1] != ':' ||
      !is_path_separator(windows_path[2]) || windows_path.find('\0') != std::string_view::npos)
    return make_error(posix::error_text(EINVAL));

  char letter = windows_path[0];
  // Drive letters match whatever their case: "d:\x" and "D:\x" both read `DESKVIEW_DRIVE_D`.
  if (letter >= 'a') letter = static_cast<char>(letter - 'a' + 'A');
  std::filesystem::path root;
  if (letter == 'C') {
    root = "/";
  } else {
    const std::string variable = std::string("DESKVIEW_DRIVE_") + letter;
    root = non_empty_env(variable.c_str());
    // An unset or relative drive variable leaves `root` non-absolute, and the drive then counts as
    // absent.
    if (!root.is_absolute()) return make_error(posix::error_text(ENOENT));
  }

  // Whatever `resolved_path_names` yields for the text after "X:\" is appended one name at a time,
  // so with `DESKVIEW_DRIVE_D=/mnt/d` the path "D:\Games\x" starts from /mnt/d.
  const std::vector<std::string_view> parts = resolved_path_names(windows_path.substr(3));
  std::filesystem::path host = root;
  for (std::string_view part : parts) host /= std::string(part);
  return host;
}

Result<std::string> windows_path_of(const std::filesystem::path& host_path) {
  std::error_code ignored;
  // When the path cannot be made absolute, it is used as given rather than failing.
  std::filesystem::path absolute = std::filesystem::absolute(host_path, ignored);
  if (absolute.empty()) absolute = host_path;
  std::string text = absolute.lexically_normal().generic_string();
  // Escaping the backslash would give a text that Windows programs, the installer engine among
  // them, read as two names; refusing keeps every path the programs hand on a true one.
  if (text.find('\\') != std::string::npos) return make_error(posix::error_text(EINVAL));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (char& c : text)
    if (c == '/') c = '\\';
  return "C:" + text;
}

Result<std::string> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::local_app_data: {
      const std::filesystem::path xdg = non_empty_env("XDG_DATA_HOME");
      // A relative `XDG_DATA_HOME` is ignored, as the XDG rules require, and the fallback is the
      // home folder's .local/share.
      if (xdg.is_absolute()) return windows_path_of(xdg);
      auto home = home_folder();
      if (!home) return std::unexpected(home.error());
      return windows_path_of(*home / ".local" / "share");
    }
  }
  // Reached only for a folder value outside the enumeration's handled cases.
  return make_error(posix::error_text(EINVAL));
}

}  // namespace deskview::os
