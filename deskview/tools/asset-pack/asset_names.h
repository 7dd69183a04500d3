#pragma once
// How asset-pack names the files of a front-end folder: each by its own place in the folder, and
// only with names that a request path can reach.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/error.h"

namespace deskview::asset_pack {

// The table key of a file whose place below the front-end folder is names, one per folder level
// ({"sub", "a.js"} gives "/sub/a.js"); or, when no request path could ever reach that key, an
// error text that names the file.
Result<std::string> asset_key(std::span<const std::string> names);

// names joined by "/", with backslashes and every byte that is not printable UTF-8 written as
// \xNN: how messages show a file whatever its name holds.
std::string display_name(std::span<const std::string> names);

struct FolderFile {
  std::string key;               // the table key
  std::filesystem::path source;  // where its bytes are read
};

struct FrontEndFiles {
  std::vector<FolderFile> files;               // by key
  std::vector<std::filesystem::path> folders;  // every folder walked, the front-end folder first
};

// Every regular file under the folder, named by its place there. A symbolic link is read
// through under its own name when what it leads to lies inside the folder; a link that leads
// outside, nowhere, or into a folder that holds it, and a name that no request can reach, fail
// the whole listing with a text that names the file. Other kinds of entries are left out.
Result<FrontEndFiles> list_front_end_files(const std::filesystem::path& folder);

}  // namespace deskview::asset_pack
