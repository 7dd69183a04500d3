/*
 * Tests system queries of the OS layer against direct Win32 answers: random GUIDs, the running
 * executable's path, the local application data folder, conversion between Windows path text and
 * host paths, and UTF-8 reading of environment variables.
 */
#include "deskview/os/system.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <set>

#include "deskview/os/environment.h"
#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "win32_test_support.h"

namespace deskview::os {
namespace {

TEST(Win32System, GuidsAreRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto guid = new_guid();
    ASSERT_TRUE(guid.has_value()) << guid.error();
    // The top 4 bits of data3 hold the version, and the top two bits 10 of data4[0] mark the
    // standard variant.
    EXPECT_EQ(guid->data3 >> 12, 4);
    EXPECT_EQ(guid->data4[0] & 0xc0, 0x80);
    seen.insert(guid_hex(*guid));
  }
  // 64 distinct hex strings show no repeats among the GUIDs.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Win32System, ExecutablePathIsThisProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_TRUE(path->ends_with("\\deskview_os_test.exe")) << *path;
  // A full drive path has a colon as its second character.
  EXPECT_EQ((*path)[1], ':');
  EXPECT_TRUE(path_exists(*path));
}

TEST(Win32System, LocalAppDataIsTheKnownFolder) {
  const auto folder = known_folder_path(KnownFolder::local_app_data);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  wchar_t expected[MAX_PATH];
  // The expected folder comes from the older CSIDL call, which is independent of the layer.
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, expected), S_OK);
  EXPECT_EQ(host_path_of(*folder)->wstring(), std::wstring(expected));
  EXPECT_TRUE(is_folder(*folder));
}

TEST(Win32System, PathTextRoundTrips) {
  struct Case {
    const char* windows;
    const wchar_t* host;
  };
  const Case cases[] = {
      {"C:\\Apps\\Wemlo", L"C:\\Apps\\Wemlo"},
      {"c:/Apps/./x/../Wemlo/", L"C:\\Apps\\Wemlo"},
      {"D:\\", L"D:\\"},
      {"C:\\..\\..\\Windows", L"C:\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    const auto host = host_path_of(c.windows);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->wstring(), c.host);
    // Converting back to text and in again gives the same host path.
    EXPECT_EQ(host_path_of(windows_path_of(*host).value())->wstring(), c.host);
  }
  for (const char* refused : {"relative", "C:relative", "\\\\server\\share\\x", "\\\\?\\C:\\x", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(host_path_of(refused).error(), testing::system_text(ERROR_INVALID_NAME));
  }
}

TEST(Win32System, EnvironmentValuesAreUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DESKVIEW_TEST_VALUE", L"значение ✓"));
  EXPECT_EQ(environment_variable("DESKVIEW_TEST_VALUE"), "значение ✓");
  // A lone high surrogate comes back as U+FFFD, the bytes EF BF BD.
  const std::wstring lone_surrogate = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DESKVIEW_TEST_VALUE", lone_surrogate.c_str()));
  EXPECT_EQ(environment_variable("DESKVIEW_TEST_VALUE"), "a\xEF\xBF\xBD" "b");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DESKVIEW_TEST_VALUE", std::wstring(5000, L'x').c_str()));
  EXPECT_EQ(environment_variable("DESKVIEW_TEST_VALUE"), std::string(5000, 'x'));
  // An empty value reads as "", while deleting the variable with nullptr reads as nullopt.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DESKVIEW_TEST_VALUE", L""));
  EXPECT_EQ(environment_variable("DESKVIEW_TEST_VALUE"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"DESKVIEW_TEST_VALUE", nullptr));
  EXPECT_EQ(environment_variable("DESKVIEW_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace deskview::os
