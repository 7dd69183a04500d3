/*
 * ScopedEnv records a variable's value before each change and restores the saved values in its
 * destructor; TempFolder creates a uniquely named folder with mkdtemp and deletes it recursively
 * in its destructor. Neither can be copied, so each restore and each removal happens once.
 */
#pragma once
// A scratch folder on the real file system and environment changes undone at the end of a test.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace deskview::os::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Restoring newest-first leaves the oldest saved value in place. Example: with A unset, set
    // A=1 then A=2 saves (A unset) and (A="1"); the loop sets A=1, then unsets A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    // A variable that was unset is saved as nullopt, so the destructor unsets it rather than
    // setting it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "deskview-os-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder; failure throws, so no
    // TempFolder exists without a folder.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    // Owner permissions are added back first so a folder a test made unreadable or unwritable can
    // still be removed; errors are ignored because a destructor cannot report them.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace deskview::os::testing
