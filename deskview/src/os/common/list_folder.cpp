/*
 * Collects every name a FolderListing yields into a vector. It stops at the first failed entry and
 * returns that entry's error instead of a partial list.
 */
#include "deskview/os/files.h"

namespace deskview::os {

std::expected<std::vector<std::string>, std::string> list_folder(std::string_view path) {
  auto listing = FolderListing::open(path);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> names;
  while (auto entry = listing->next()) {
    if (!*entry) return std::unexpected(entry->error());
    names.push_back(std::move(**entry));
  }
  return names;
}

}  // namespace deskview::os
