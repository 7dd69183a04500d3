#pragma once
// Where this system keeps the single-instance lock and socket of a key. Internal to the posix
// sources (and their tests).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "deskview/error.h"

namespace deskview::os::posix {

// The user's private folder for instance files: $XDG_RUNTIME_DIR when it is a folder of this
// user closed to others, else `deskview` in the user's cache folder (made 0700, and closed to
// others when they could only read it), a place no other local user can create first. When that
// one belongs to another user, or others could write to it, `deskview-<uid>` beside it takes its
// place. An error text when none can be had.
Result<std::filesystem::path> instance_folder();

// The file name stem of a key's lock and socket in `folder`: readable, one path component, and
// distinct for distinct keys. Outside the runtime folder the host name takes part, since a home
// folder may be shared by several machines, each with its own instances.
std::string instance_file_stem(std::string_view key, const std::filesystem::path& folder);

}  // namespace deskview::os::posix
