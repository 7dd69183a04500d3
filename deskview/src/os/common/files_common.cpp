#include "deskview/os/files.h"

#include <utility>

namespace deskview::os {

// Each system closes its own kind of handle (ExclusiveFile::close); owning it is the same everywhere.
ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveFile::~ExclusiveFile() { close(); }

Result<std::vector<std::string>> list_folder(std::string_view path) {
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
