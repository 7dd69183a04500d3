// The test programs' own CA folder never outlives them: after passing, after failing, and (through
// the next program) after being killed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace wemlo::desktop {
namespace {

namespace fs = std::filesystem;

// Run only as a child of the test below: makes the CA folder, then ends as it is told.
TEST(TlsFilesChild, EndsAsTold) {
  const char* how = std::getenv("WEMLO_TLS_CHILD");
  if (!how) GTEST_SKIP() << "runs only as a child of TlsFiles.NoFolderOutlivesItsProgram";
  ASSERT_TRUE(fs::exists(test::tls_files().cert));
  const std::string end = how;
  if (end == "fail") ADD_FAILURE() << "failing on purpose";
  if (end == "crash") std::abort();
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(TlsFiles, NoFolderOutlivesItsProgram) {
  test::TempDir scratch;
  const fs::path tmp = scratch / "tmp";
  fs::create_directory(tmp);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto child = [&](const char* how) {
    test::ScopedEnv env{{"TMPDIR", tmp.c_str()}, {"WEMLO_TLS_CHILD", how}};
    return test::run({self, "--gtest_filter=TlsFilesChild.EndsAsTold"}, scratch.path());
  };
  struct Case {
    const char* how;
    bool passes;
  };
  for (const Case& c : {Case{"pass", true}, Case{"fail", false}}) {
    SCOPED_TRACE(c.how);
    const auto r = child(c.how);
    EXPECT_EQ(r.code == 0, c.passes) << r.out;
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
  }
  // A program that dies leaves its folder; the next one removes it, and its own.
  const auto crashed = child("crash");
  EXPECT_NE(crashed.code, 0);
  const auto left = entries_of(tmp);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("wemlo-update-tls-")) << left[0];
  // What it held by then: certificates and the server's key, no CA key.
  for (const auto& name : entries_of(tmp / left[0])) EXPECT_EQ(name.find("ca.key"), std::string::npos) << name;
  EXPECT_EQ(child("pass").code, 0);
  EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
}

}  // namespace
}  // namespace wemlo::desktop
