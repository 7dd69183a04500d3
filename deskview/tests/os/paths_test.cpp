/*
 * Tests the translation between Windows path text and host paths. host_path_of maps drive C to the
 * host root and any other letter to the absolute folder named by DESKVIEW_DRIVE_<letter>, folding
 * "." and ".." and refusing text it cannot place. windows_path_of puts host paths on drive C, and
 * its result must read back through host_path_of. known_folder_path and join_path are checked on
 * top of these conversions.
 */
#include "deskview/os/paths.h"

#include <gtest/gtest.h>

#include <cstring>

#include "os_test_support.h"

namespace deskview::os {
namespace {

using testing::ScopedEnv;

// Each row gives the Windows text and either the host path it must map to, or nullptr with the
// errno whose strerror text the refusal carries. ".." never climbs above the drive's root:
// "C:\a\..\..\b" ends at "/b". An unset drive variable gives ENOENT, while relative,
// drive-relative, UNC, device, empty or digit-drive text gives EINVAL.
TEST(HostPath, DriveTextMapsToHostFolders) {
  ScopedEnv env;
  // T is set and Q unset, so that one row can show a letter with no folder at all.
  env.set("DESKVIEW_DRIVE_T", "/srv/drive-t");
  env.unset("DESKVIEW_DRIVE_Q");
  struct Case {
    const char* windows;
    const char* host;  // nullptr: refused with the error below
    int error;
  };
  const Case cases[] = {
      {"C:\\Apps\\Wemlo", "/Apps/Wemlo", 0},
      {"c:/Apps/Wemlo/", "/Apps/Wemlo", 0},
      {"C:\\", "/", 0},
      {"C:\\a\\.\\b\\\\c", "/a/b/c", 0},
      {"C:\\a\\..\\..\\b", "/b", 0},
      {"T:\\Apps", "/srv/drive-t/Apps", 0},
      {"t:\\", "/srv/drive-t", 0},
      {"Q:\\Apps", nullptr, ENOENT},
      {"C:Apps", nullptr, EINVAL},
      {"C:", nullptr, EINVAL},
      {"Apps\\Wemlo", nullptr, EINVAL},
      {"\\\\server\\share\\x", nullptr, EINVAL},
      {"\\\\.\\pipe\\x", nullptr, EINVAL},
      {"", nullptr, EINVAL},
      {"1:\\x", nullptr, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    const auto host = host_path_of(c.windows);
    if (c.host) {
      // gtest builds the streamed message only when the assertion fails, so error() is read only
      // when there is no value.
      ASSERT_TRUE(host.has_value()) << host.error().message;
      EXPECT_EQ(host->string(), c.host);
    } else {
      // Likewise, host->string() is built only when a value came back unexpectedly.
      ASSERT_FALSE(host.has_value()) << host->string();
      EXPECT_EQ(host.error().message, std::strerror(c.error));
    }
  }
}

TEST(HostPath, ZeroByteNeverReachesTheFileSystem) {
  // The explicit length 11 keeps the zero byte and the "\etc" after it, so the path cannot quietly
  // be cut short at the zero.
  const std::string text("C:\\tmp\0\\etc", 11);
  EXPECT_FALSE(host_path_of(text).has_value());
}

TEST(HostPath, RelativeDriveFolderMeansNoDrive) {
  ScopedEnv env;
  // A drive folder must be absolute; both a relative value and an empty one leave the letter
  // unmapped.
  env.set("DESKVIEW_DRIVE_T", "relative/folder");
  EXPECT_FALSE(host_path_of("T:\\x").has_value());
  env.set("DESKVIEW_DRIVE_T", "");
  EXPECT_FALSE(host_path_of("T:\\x").has_value());
}

// The host path is normalised, its trailing slash is dropped and its separators become backslashes
// after "C:". Characters Windows forbids, such as ':', '*' and '?', pass through unchanged. Each
// result must map back to the normalised host path.
TEST(WindowsPath, HostPathsAreOnDriveCAndComeBackUnchanged) {
  struct Case {
    const char* host;
    const char* windows;  // nullptr: refused as an invalid argument
    const char* back;     // the host path the Windows text names
  };
  const Case cases[] = {
      {"/", "C:\\", "/"},
      {"/home/a/", "C:\\home\\a", "/home/a"},
      {"/home/./a/../b", "C:\\home\\b", "/home/b"},
      {"/var/lib/x", "C:\\var\\lib\\x", "/var/lib/x"},
      {"/data/a:b*?", "C:\\data\\a:b*?", "/data/a:b*?"},
      // A backslash inside a host name would turn into a separator on the way back.
      {"/data/x\\y", nullptr, nullptr},
      {"/data\\/y", nullptr, nullptr},
      {"/\\", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto windows = windows_path_of(c.host);
    if (!c.windows) {
      ASSERT_FALSE(windows.has_value()) << *windows;
      // Here the error is plain text, compared with strerror directly, not a struct with a message
      // field.
      EXPECT_EQ(windows.error(), std::strerror(EINVAL));
      continue;
    }
    ASSERT_TRUE(windows.has_value()) << windows.error();
    EXPECT_EQ(*windows, c.windows);
    const auto back = host_path_of(*windows);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->string(), c.back);
  }
}

TEST(KnownFolder, DataHomeWithABackslashIsRefusedNotMoved) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/data/x\\y");
  // The same EINVAL refusal is spelt once through make_error and once as a raw std::unexpected;
  // both must compare equal to the result.
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data), deskview::make_error(std::strerror(EINVAL)));
  env.unset("XDG_DATA_HOME");
  env.set("HOME", "/home/we\\ird");
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data), std::unexpected(std::string(std::strerror(EINVAL))));
}

// XDG_DATA_HOME is used only when it is absolute; otherwise HOME plus ".local/share" is used, and
// either choice is reported as a drive C path.
TEST(KnownFolder, LocalAppDataFollowsXdgThenHome) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/data/home");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data), "C:\\data\\home");
  env.set("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data), "C:\\home\\someone\\.local\\share");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(known_folder_path(KnownFolder::local_app_data), "C:\\home\\someone\\.local\\share");
}

// A backslash is added only when the folder ends in neither separator nor a bare "C:". An existing
// forward slash is kept, and an empty folder yields the name alone.
TEST(JoinPath, FollowsWindowsJoinRules) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"C:\\Apps", "Wemlo", "C:\\Apps\\Wemlo"},
      {"C:\\Apps\\", "Wemlo", "C:\\Apps\\Wemlo"},
      {"C:/Apps/", "Wemlo", "C:/Apps/Wemlo"},
      {"C:\\", "Wemlo", "C:\\Wemlo"},
      {"C:", "Wemlo", "C:Wemlo"},
      {"", "Wemlo", "Wemlo"},
  };
  for (const Case& c : cases) EXPECT_EQ(join_path(c.folder, c.name), c.joined) << c.folder;
}

}  // namespace
}  // namespace deskview::os
