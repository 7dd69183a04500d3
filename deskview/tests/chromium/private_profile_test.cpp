// Which left-over private profile folders a sweep removes: only what no running program uses.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "private_profile.h"

namespace {

namespace fs = std::filesystem;
using deskview::chromium::PrivateProfile;
using deskview::chromium::sweep_private_profiles;

// A fresh, uniquely named folder under the system temp directory; the destructor removes it with
// everything in it.
struct Root {
  fs::path path;
  Root() {
    std::string pattern = (fs::temp_directory_path() / "dvsweep-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Root() { fs::remove_all(path); }
};

// Sets both access and modification time to `seconds` ago from one clock reading; in the table,
// 3600 counts as old and 0 as just made.
void age(const fs::path& p, int seconds) {
  timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  utimes(p.c_str(), times);
}

// The buffer is zeroed and one byte is held back, so even a cut-off name ends in a NUL.
std::string host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(PrivateProfileSweep, RemovesOnlyFoldersNoRunningProgramUses) {
  Root root;
  // A dead process id: a child that has been reaped.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Reaping is needed: an unreaped child stays a zombie whose pid still exists.
  waitpid(dead, nullptr, 0);

  struct Case {
    std::string name;
    bool lock_file, lock_held;
    std::string engine_link;  // target of SingletonLock; empty: none
    int age_seconds;
    bool removed;
  };
  // A held lock keeps a folder at any age, and a free lock lets it go at age 0. Without a lock
  // file, an old folder goes unless its SingletonLock names this host with a live pid, or names
  // another host.
  const std::vector<Case> cases = {
      {"locked-by-owner", true, true, "", 3600, false},
      {"lock-let-go", true, false, "", 0, true},
      {"no-lock-old-no-engine", false, false, "", 3600, true},
      {"no-lock-just-made", false, false, "", 0, false},
      {"no-lock-engine-running", false, false, host() + "-" + std::to_string(getpid()), 3600, false},
      {"no-lock-engine-gone", false, false, host() + "-" + std::to_string(dead), 3600, true},
      {"no-lock-other-machine", false, false, "elsewhere.example-1", 3600, false},
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    const fs::path folder = root.path / ("deskview-private-" + c.name);
    fs::create_directories(folder / "Default");
    std::ofstream(folder / "Default" / "Preferences") << "{}";
    if (c.lock_file) {
      int fd = open((folder / "owner.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (c.lock_held) {
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        // The descriptor stays open until the checks are done, so the lock lasts through the
        // sweep.
        held.push_back(fd);
      } else {
        close(fd);
      }
    }
    // The link's target need not exist; the link only carries the text host-pid.
    if (!c.engine_link.empty()) fs::create_symlink(c.engine_link, folder / "SingletonLock");
    // Aging comes last because writing Preferences would reset the folder's times.
    age(folder, c.age_seconds);
  }
  // Not a profile folder at all, and a link that only looks like one: never touched.
  fs::create_directories(root.path / "other-folder");
  age(root.path / "other-folder", 3600);
  // The link is named like a profile and points at an old folder, so the sweep must not follow it.
  fs::create_directory_symlink(root.path / "other-folder", root.path / "deskview-private-link");

  int expected = 0;
  // Each removed case adds one, here three, matching the sweep's returned count.
  for (const auto& c : cases) expected += c.removed;
  EXPECT_EQ(sweep_private_profiles(root.path), expected);
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(root.path / ("deskview-private-" + c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(root.path / "other-folder"));
  EXPECT_TRUE(fs::is_symlink(root.path / "deskview-private-link"));
  for (int fd : held) close(fd);
}

TEST(PrivateProfileSweep, AProfileIsLockedWhileItLivesAndGoesWithIt) {
  Root root;
  fs::path made;
  {
    auto profile = PrivateProfile::create(root.path);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    made = profile->path();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(made.parent_path(), root.path);
    EXPECT_EQ(sweep_private_profiles(root.path), 0) << "a live profile was swept";
    EXPECT_TRUE(fs::is_directory(made));
  }
  // The profile's destructor removed its own folder at the end of the scope.
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
