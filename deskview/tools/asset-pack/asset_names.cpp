/*
 * Walks a front-end folder depth first, sorting the entries at each level, and turns each regular
 * file's place below the folder into a request key. Symbolic links are refused when they dangle,
 * leave the canonical root, or loop back into a folder on the current path. walk keeps three
 * things in step: the names stack giving the current place, pushed per entry and popped after it;
 * the chain of canonical folders now open, used to spot loops; and the Walk record that gathers
 * folders and files. list_front_end_files seeds the root and chain, runs the walk, then sorts the
 * files by key.
 */
#include "asset_names.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "deskview/utf8.h"

namespace deskview::asset_pack {
namespace {

namespace fs = std::filesystem;

// Whether path lies strictly inside or at folder; both are canonical.
bool lies_within(const fs::path& path, const fs::path& folder) {
  // Compares whole components, not characters, so with folder /a/b the path /a/bc fails at "bc"
  // versus "b". A path equal to folder runs out only after the loop and counts as within.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

struct Walk {
  fs::path root;  // canonical front-end folder
  FrontEndFiles out;
};

// Returns at the first failure without popping names or chain, so a failed walk abandons the whole
// listing rather than going on.
Result<void> walk(Walk& w, const fs::path& folder, std::vector<std::string>& names,
                  std::vector<fs::path>& chain) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  if (error) return make_error(display_name(names) + ": cannot list the folder: " + error.message());
  // Sorting makes the folders list, the visiting order and the first error reported independent of
  // the order the directory returns its entries.
  std::sort(entries.begin(), entries.end());

  for (const fs::path& entry : entries) {
    names.push_back(entry.filename().string());
    const auto pop = [&] { names.pop_back(); };
    const std::string shown = display_name(names);
    // symlink_status examines the link itself, so links are caught here before anything is read
    // through them.
    const fs::file_status own = fs::symlink_status(entry, error);
    if (error) return make_error(shown + ": " + error.message());

    fs::path source = entry;
    fs::file_status status = own;
    if (fs::is_symlink(own)) {
      const fs::path target = fs::read_symlink(entry, error);
      const std::string shown_target = error ? std::string("?") : target.string();
      // canonical fails when any link on the way has no target, which is the "leads nowhere" case.
      const fs::path resolved = fs::canonical(entry, error);
      if (error)
        return make_error(shown + ": symbolic link to " + shown_target +
                               ", which leads nowhere, refused");
      // A link to the root itself counts as within, but is then refused as a loop, because chain
      // starts with the root.
      if (!lies_within(resolved, w.root))
        return make_error(shown + ": symbolic link to " + shown_target +
                               ", which leads outside the folder, refused");
      status = fs::status(resolved, error);
      if (error) return make_error(shown + ": " + error.message());
      // Bytes are read from the target, but the key keeps the link's own name, since names holds
      // the entry's filename.
      source = resolved;
    }

    if (fs::is_directory(status)) {
      const fs::path canonical = fs::canonical(source, error);
      if (error) return make_error(shown + ": " + error.message());
      // A link from root/sub/up back to root/sub resolves to a folder already in chain and is
      // refused, which stops endless descent.
      if (std::find(chain.begin(), chain.end(), canonical) != chain.end())
        return make_error(shown + ": symbolic link to a folder that holds it, refused");
      w.out.folders.push_back(fs::absolute(entry));
      chain.push_back(canonical);
      // Recursion descends through entry and not its resolved path, so files deeper down keep
      // names under the link's own name.
      if (auto walked = walk(w, entry, names, chain); !walked) return walked;
      chain.pop_back();
    } else if (fs::is_regular_file(status)) {
      auto key = asset_key(names);
      if (!key) return std::unexpected(key.error());
      w.out.files.push_back(FolderFile{std::move(*key), fs::absolute(source)});
    }
    // Entries that are neither folders nor regular files, such as sockets or FIFOs, reach here
    // unlisted.
    pop();
  }
  return {};
}

}  // namespace

std::string display_name(std::span<const std::string> names) {
  std::string out;
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n > 0) out += '/';
    const std::string& name = names[n];
    for (std::size_t i = 0; i < name.size();) {
      // Take the longest run that is valid UTF-8 with no control character; escape one byte else.
      std::size_t length = 1;
      const auto lead = static_cast<unsigned char>(name[i]);
      // Sequence length is judged from the lead byte alone, then checked. In "a\x80", the 0x80
      // byte has length 1, is not valid UTF-8 on its own, and becomes \x80.
      if (lead >= 0xC0) length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      const std::string_view piece = std::string_view(name).substr(i, length);
      // Only the lead byte needs the control check, because the lead byte of any multi-byte
      // sequence is 0xC0 or higher. Backslash is escaped too, so a \xNN in the output can only
      // come from an escape.
      if (piece.size() == length && is_valid_utf8(piece) && lead >= 0x20 && lead != 0x7F &&
          lead != '\\') {
        out += piece;
        i += length;
      } else {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02X", lead);
        out += escape;
        ++i;
      }
    }
  }
  return out;
}

Result<std::string> asset_key(std::span<const std::string> names) {
  std::string key;
  for (const std::string& name : names) {
    // Requests are decoded into UTF-8 text, with U+FFFD for anything else, before the lookup.
    if (!is_valid_utf8(name))
      return make_error(display_name(names) +
                             ": the name is not UTF-8 text, so no request can reach it");
    // Requests take "\" as a folder separator, as they take "/".
    if (name.find('\\') != std::string::npos)
      return make_error(display_name(names) +
                             ": the name holds a backslash, so no request can reach it");
    // Each component must be exactly one path step, so empty names, "." and ".." are refused along
    // with embedded '/'.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return make_error(display_name(names) + ": not a file name");
    key += '/';
    key += name;
  }
  // Only reached for an empty names list, because every component adds at least "/x".
  if (key.empty()) return make_error(std::string("a file needs a name"));
  return key;
}

Result<FrontEndFiles> list_front_end_files(const std::filesystem::path& folder) {
  std::error_code error;
  Walk w;
  w.root = fs::canonical(folder, error);
  // A missing path makes canonical fail, which gives the same "not a folder" text.
  if (error || !fs::is_directory(w.root)) return make_error("not a folder: " + folder.string());
  w.out.folders.push_back(fs::absolute(folder));
  std::vector<std::string> names;
  std::vector<fs::path> chain{w.root};
  if (auto walked = walk(w, folder, names, chain); !walked) return std::unexpected(walked.error());
  // Walk order differs from key order. Entries "a" and "a.js" are visited as /a/x before /a.js,
  // but '.' sorts below '/', so the key sort puts /a.js first.
  std::sort(w.out.files.begin(), w.out.files.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.key < b.key; });
  return std::move(w.out);
}

}  // namespace deskview::asset_pack
