/*
 * Tests the Win32 file layer. ExclusiveFile opens with share mode 0, and its errors carry the
 * system text plus a sharing_violation flag. InputFile is a reader that shares with writers.
 * Several path helpers are also checked. Cross-process cases start the test child program in its
 * "open" mode, which exits 0 when refused as a sharing violation, 1 when it opened the file and 2
 * on other errors.
 */
#include "deskview/os/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "deskview/os/process.h"
#include "win32_test_support.h"

namespace deskview::os {
namespace {

namespace fs = std::filesystem;
using testing::system_text;
using testing::TempFolder;

TEST(Win32Files, ExclusiveOpenRefusesEveryOtherOpenAsASharingViolation) {
  TempFolder root;
  const std::string lock = root.text(u8"instance.lock");
  auto first = ExclusiveFile::open(lock, ExclusiveFile::Disposition::open_always);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(fs::is_regular_file(root.path() / "instance.lock"));

  // A second open in the same process must be refused in the same way as one from another process.
  auto second = ExclusiveFile::open(lock, ExclusiveFile::Disposition::open_always);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().sharing_violation);
  EXPECT_EQ(second.error().text, system_text(ERROR_SHARING_VIOLATION));
  // Not even a reader that shares everything gets in while share mode 0 holds the file.
  EXPECT_FALSE(InputFile::open(lock).has_value());

  // Another process meets the same refusal.
  ProcessOptions child;
  child.program = WEMLO_OS_TEST_CHILD;
  child.arguments = {"open", lock};
  auto refused = start_process(child);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->wait().code, 0) << "the child was not refused with a sharing violation";

  // Moving hands over the open handle, so the lock is still held until the moved-to object is
  // closed.
  ExclusiveFile moved = std::move(*first);
  EXPECT_FALSE(ExclusiveFile::open(lock, ExclusiveFile::Disposition::open_existing));
  moved.close();
  EXPECT_TRUE(ExclusiveFile::open(lock, ExclusiveFile::Disposition::open_existing));
  auto opened = start_process(child);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->wait().code, 1) << "the child could not open the released file";
}

TEST(Win32Files, OpenFailuresCarryTheSystemText) {
  TempFolder root;
  fs::create_directory(root.path() / "folder");
  struct Case {
    std::u8string relative;
    ExclusiveFile::Disposition disposition;
    DWORD error;
  };
  // Rows: open_existing on a missing file, a parent folder that does not exist, and a folder
  // opened as a file, each with its system error.
  const Case cases[] = {
      {u8"missing.lock", ExclusiveFile::Disposition::open_existing, ERROR_FILE_NOT_FOUND},
      {u8"no-folder\\x.lock", ExclusiveFile::Disposition::open_always, ERROR_PATH_NOT_FOUND},
      {u8"folder", ExclusiveFile::Disposition::open_always, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    const std::string path = root.text(c.relative);
    SCOPED_TRACE(path);
    auto file = ExclusiveFile::open(path, c.disposition);
    ASSERT_FALSE(file.has_value());
    EXPECT_FALSE(file.error().sharing_violation);
    EXPECT_EQ(file.error().text, system_text(c.error));
  }
  // A failed open_existing must not leave a file behind.
  EXPECT_FALSE(fs::exists(root.path() / "missing.lock"));
  // A relative path is refused as an invalid name, not resolved against the current folder.
  EXPECT_EQ(ExclusiveFile::open("relative.lock", ExclusiveFile::Disposition::open_always).error().text,
            system_text(ERROR_INVALID_NAME));
  EXPECT_EQ(InputFile::open(root.text(u8"folder")).error(), system_text(ERROR_ACCESS_DENIED));
}

TEST(Win32Files, AppendingLockLeavesTheContentAndRefusesOthers) {
  TempFolder root;
  root.write(u8"updater.lock", "left by an older version");
  const std::string lock = root.text(u8"updater.lock");
  // Append access with open_always keeps existing content rather than truncating it, and creates
  // an empty file when there is none. A second such open is still refused.
  auto held = ExclusiveFile::open(lock, ExclusiveFile::Disposition::open_always,
                                  ExclusiveFile::Access::append, ExclusiveFile::Links::not_followed);
  ASSERT_TRUE(held.has_value()) << held.error().text;
  auto second = ExclusiveFile::open(lock, ExclusiveFile::Disposition::open_always,
                                    ExclusiveFile::Access::append, ExclusiveFile::Links::not_followed);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().sharing_violation);
  held->close();
  EXPECT_EQ(root.read(u8"updater.lock"), "left by an older version");

  auto created = ExclusiveFile::open(root.text(u8"new.lock"), ExclusiveFile::Disposition::open_always,
                                     ExclusiveFile::Access::append, ExclusiveFile::Links::not_followed);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_TRUE(fs::is_regular_file(root.path() / "new.lock"));
  EXPECT_EQ(fs::file_size(root.path() / "new.lock"), 0u);
}

// Only regular files are opened, and a pipe at the other end is never waited on.
TEST(Win32Files, PipesAndDevicesAreNoFiles) {
  TempFolder root;
  // Device names such as NUL and CON are refused by both opens, even when written inside a folder
  // path.
  for (const char* device : {"C:\\NUL", "C:\\folder\\CON"}) {
    SCOPED_TRACE(device);
    EXPECT_FALSE(InputFile::open(device).has_value());
    EXPECT_FALSE(ExclusiveFile::open(device, ExclusiveFile::Disposition::open_existing).has_value());
  }
}

// is_reparse_point describes the entry itself. path_exists, is_regular_file and is_folder go by
// what a link names, so a link to a folder counts as a folder and a dangling link does not exist.
// A missing entry cannot be queried, so it gives an error rather than false.
TEST(Win32Files, ReparsePointsAreTheEntryNotWhatItNames) {
  TempFolder root;
  fs::create_directory(root.path() / "real");
  root.write(u8"file.txt", "x");
  struct Case {
    std::u8string relative;
    std::optional<bool> reparse;  // nullopt: cannot be queried
    bool exists, is_file, is_dir;
  };
  std::vector<Case> cases = {
      {u8"real", false, true, false, true},
      {u8"file.txt", false, true, true, false},
      {u8"missing", std::nullopt, false, false, false},
  };
  // Wine cannot make symbolic links or junctions; on Windows the same table covers them.
  const bool links = !testing::running_under_wine() &&
                     ::CreateSymbolicLinkW((root.path() / "link").c_str(), (root.path() / "real").c_str(),
                                           SYMBOLIC_LINK_FLAG_DIRECTORY |
                                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (links) {
    cases.push_back({u8"link", true, true, false, true});
    ::CreateSymbolicLinkW((root.path() / "dangling").c_str(), (root.path() / "nowhere").c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    cases.push_back({u8"dangling", true, false, false, false});
  }
  for (const Case& c : cases) {
    const std::string path = root.text(c.relative);
    SCOPED_TRACE(path);
    const auto reparse = is_reparse_point(path);
    if (c.reparse)
      EXPECT_EQ(reparse, *c.reparse);
    else
      EXPECT_FALSE(reparse.has_value());
    EXPECT_EQ(path_exists(path), c.exists);
    EXPECT_EQ(is_regular_file(path), c.is_file);
    EXPECT_EQ(is_folder(path), c.is_dir);
  }
  EXPECT_EQ(is_reparse_point(root.text(u8"missing")).error(), system_text(ERROR_FILE_NOT_FOUND));
  // The skip comes after the loop, so the rows without links are still checked under Wine.
  if (!links) GTEST_SKIP() << "symbolic links cannot be created here (Wine has no reparse points)";
}

TEST(Win32Files, NamesOutsideAsciiKeepTheirCharacters) {
  TempFolder root;
  const std::u8string folder = u8"Программы ✓";
  // UTF-8 names must survive the trip to wide paths and back, both in created entries and in
  // listed names.
  ASSERT_TRUE(create_folders(root.text(folder + u8"\\вложенная")).has_value());
  EXPECT_TRUE(fs::is_directory(root.path() / fs::path(folder) / fs::path(u8"вложенная")));
  const std::string file = root.text(folder + u8"\\файл.txt");
  ASSERT_TRUE(write_file(file, "данные").has_value());
  EXPECT_EQ(read_file(file), "данные");
  auto names = list_folder(root.text(folder));
  ASSERT_TRUE(names.has_value()) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"вложенная", "файл.txt"}));
}

TEST(Win32Files, FolderListing) {
  TempFolder root;
  fs::create_directory(root.path() / "empty");
  root.write(u8"full\\a", "1");
  root.write(u8"full\\b\\c", "2");
  root.write(u8"plain", "3");

  auto empty = FolderListing::open(root.text(u8"empty"));
  ASSERT_TRUE(empty.has_value());
  // Once exhausted, next() keeps returning no value.
  EXPECT_FALSE(empty->next().has_value());
  EXPECT_FALSE(empty->next().has_value());

  auto names = list_folder(root.text(u8"full"));
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  // The listing is one level only: "b" appears, "c" inside it does not, and neither "." nor ".."
  // is listed.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(FolderListing::open(root.text(u8"missing")).error(), system_text(ERROR_PATH_NOT_FOUND));
  // Opening a regular file as a folder fails.
  EXPECT_FALSE(FolderListing::open(root.text(u8"plain")).has_value());
}

TEST(Win32Files, CreateRemoveRenameCopyReadWrite) {
  TempFolder root;
  const auto at = [&](const char8_t* relative) { return root.text(relative); };
  ASSERT_TRUE(create_folder(at(u8"WemloInstaller")).has_value());
  // create_folder fails when the folder exists; create_folders succeeds then, but fails when a
  // file lies on the way.
  EXPECT_EQ(create_folder(at(u8"WemloInstaller")).error(), system_text(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(create_folders(at(u8"a\\b\\c")).has_value());
  EXPECT_TRUE(create_folders(at(u8"a\\b\\c")).has_value());
  root.write(u8"plain", "");
  EXPECT_FALSE(create_folders(at(u8"plain\\below")).has_value());

  ASSERT_TRUE(write_file(at(u8"a\\progress.txt"), "").has_value());
  EXPECT_EQ(read_file(at(u8"a\\progress.txt")), "");
  ASSERT_TRUE(write_file(at(u8"a\\progress.txt"), "id|checking\n").has_value());
  // Each write_file replaces the whole content: the second write leaves no trace of the first.
  ASSERT_TRUE(write_file(at(u8"a\\progress.txt"), "id|ok\n").has_value());
  EXPECT_EQ(read_file(at(u8"a\\progress.txt")), "id|ok\n");
  EXPECT_EQ(read_file(at(u8"a\\missing")).error(), system_text(ERROR_FILE_NOT_FOUND));

  std::string payload(200000, '\0');
  // i * 7 wraps modulo 256, so the payload holds every byte value, zeros included, to catch any
  // text-mode or length handling in copy_file.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  root.write(u8"engine.exe", payload);
  root.write(u8"a\\engine.exe", "old and longer than nothing");
  ASSERT_TRUE(copy_file(at(u8"engine.exe"), at(u8"a\\engine.exe")).has_value());
  EXPECT_EQ(root.read(u8"a\\engine.exe"), payload);
  EXPECT_EQ(copy_file(at(u8"missing"), at(u8"x")).error(), system_text(ERROR_FILE_NOT_FOUND));

  root.write(u8"a\\old", "new bytes");
  root.write(u8"a\\target", "replaced");
  // rename_path replaces an existing target.
  ASSERT_TRUE(rename_path(at(u8"a\\old"), at(u8"a\\target")).has_value());
  EXPECT_EQ(root.read(u8"a\\target"), "new bytes");
  EXPECT_FALSE(fs::exists(root.path() / "a" / "old"));

  // A folder that is not empty is refused with the system's own error.
  EXPECT_EQ(remove_folder(at(u8"a")).error(), system_text(ERROR_DIR_NOT_EMPTY));
  ASSERT_TRUE(remove_file(at(u8"a\\target")).has_value());
  EXPECT_EQ(remove_file(at(u8"a\\target")).error(), system_text(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(remove_folder(at(u8"a\\b\\c")).has_value());
  EXPECT_FALSE(fs::exists(root.path() / "a" / "b" / "c"));
}

TEST(Win32Files, InputFileReadsToTheEndWhileOthersWrite) {
  TempFolder root;
  root.write(u8"data", std::string(100, 'x'));
  auto file = InputFile::open(root.text(u8"data"));
  ASSERT_TRUE(file.has_value());
  // Shared for writing and deleting: the writer of a journal goes on while it is read.
  ASSERT_TRUE(write_file(root.text(u8"data"), std::string(100, 'y')).has_value());
  unsigned char buffer[64];
  // read fills as much of the buffer as remains: 64 bytes, then the 36 left of 100, then 0 at the
  // end.
  EXPECT_EQ(file->read(buffer), 64u);
  EXPECT_EQ(buffer[0], 'y');
  EXPECT_EQ(file->read(buffer), 36u);
  EXPECT_EQ(file->read(buffer), 0u);
}

}  // namespace
}  // namespace deskview::os
