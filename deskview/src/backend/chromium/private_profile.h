#pragma once
// The profile folder of a browser that serves in-private windows only.
//
// The engine needs a profile on disk, and nothing of it may outlive the browser. A program that
// ends normally removes the folder with its browser; one that is killed (a signal, a crash)
// cannot. So each folder carries a lock file that its owner holds for as long as the folder is
// in use: the lock goes with the owner's process, whatever ends it, and the next program that
// starts a private browser removes every folder whose lock nobody holds any more.
#include <filesystem>

#include "deskview/error.h"

namespace deskview::chromium {

inline constexpr const char* kPrivateProfilePrefix = "deskview-private-";

class PrivateProfile {
 public:
  // Makes and locks a fresh folder in `root`.
  static Result<PrivateProfile> create(const std::filesystem::path& root);

  PrivateProfile(PrivateProfile&& other) noexcept;
  PrivateProfile& operator=(PrivateProfile&&) = delete;
  PrivateProfile(const PrivateProfile&) = delete;
  ~PrivateProfile();  // removes the folder, then lets go of the lock

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateProfile(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the private profile folders in `root` that belong to this user and whose owner is gone
// (left over when a program was killed). Answers how many it removed.
int sweep_private_profiles(const std::filesystem::path& root);

}  // namespace deskview::chromium
