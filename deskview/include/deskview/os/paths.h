#pragma once
// Paths as the programs see them: Windows path text ("C:\Apps\Wemlo", UTF-8) wherever a path is
// shown to the user, compared or handed to another process. Only this layer knows where such a
// text lives on the host, so a Win32 build can take the text as it is.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "deskview/error.h"

namespace deskview::os {

// The host path of an absolute drive path ("X:\..." or "X:/..."). Drive C: is the host root;
// another drive X: is the folder named by the environment variable DESKVIEW_DRIVE_X (absolute),
// and does not exist without it. "." components drop out and ".." goes up within the drive, as
// the Windows path rules have it. Relative, drive-relative, UNC and device paths, and texts
// holding a zero byte, are refused with the system's text for an invalid argument; a drive that
// does not exist with the text for a missing file.
Result<std::filesystem::path> host_path_of(std::string_view windows_path);

// The Windows path text of a host path on drive C: ("/home/a" -> "C:\home\a"); a relative host
// path is taken from the current folder first. A host name holding a backslash has no Windows
// path (there the backslash only ever separates names) and is refused with the system's text
// for an invalid argument, so that host_path_of of the answer is always the same folder again.
Result<std::string> windows_path_of(const std::filesystem::path& host_path);

enum class KnownFolder {
  // The per-user local application data folder.
  local_app_data,
};

// The folder as Windows path text, or the system's error text when it cannot be had.
Result<std::string> known_folder_path(KnownFolder folder);

// folder joined with a relative name by the Windows rules: one "\" between them unless the
// folder already ends with a separator or is a bare drive ("C:" + "x" is "C:x").
inline std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  const bool bare_drive = folder.size() == 2 && folder[1] == ':';
  if (!out.empty() && !bare_drive && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

}  // namespace deskview::os
