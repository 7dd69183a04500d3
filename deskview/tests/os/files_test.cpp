/*
 * These tests cover the os file helpers, which take Windows-style paths like "T:\\name". The
 * fixture maps drive T to a fresh scratch folder through an environment variable, and host(),
 * write() and slurp() reach the same files by host path to set up and inspect them. Failures are
 * compared with the strerror text of the expected errno. Cases cover exclusive locking across
 * handles and processes, link detection, listings, copying, creating, removing, renaming, reading,
 * writing, private temp folders, and entries that are not regular files.
 */
#include "deskview/os/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "deskview/os/paths.h"
#include "os_test_support.h"

namespace deskview::os {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// Every test sees its scratch folder as drive T:, the way the programs see paths.
class FilesTest : public ::testing::Test {
 protected:
  // env_ is declared after root_, so the environment is restored before the scratch folder is
  // deleted.
  void SetUp() override { env_.set("DESKVIEW_DRIVE_T", root_.path().string()); }

  fs::path host(std::string_view relative) const { return root_.path() / relative; }
  void write(std::string_view relative, std::string_view bytes) const {
    // Creates the parent folders first, so nested paths like "full/b/c" can be written directly.
    fs::create_directories(host(relative).parent_path());
    std::ofstream(host(relative), std::ios::binary) << bytes;
  }
  std::string slurp(std::string_view relative) const {
    std::ifstream in(host(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TempFolder root_;
  ScopedEnv env_;
};

TEST_F(FilesTest, ExclusiveFileRefusesEverySecondOpenWhileHeld) {
  // open_always creates the file when it is missing.
  auto first = ExclusiveFile::open("T:\\instance.lock", ExclusiveFile::Disposition::open_always);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(fs::is_regular_file(host("instance.lock")));

  auto second = ExclusiveFile::open("T:\\instance.lock", ExclusiveFile::Disposition::open_always);
  ASSERT_FALSE(second.has_value());
  // A second open in the same process is refused too, so the lock is held per handle, not per
  // process.
  EXPECT_TRUE(second.error().sharing_violation);
  EXPECT_EQ(second.error().text, std::strerror(EWOULDBLOCK));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses _exit so that none of the test framework's teardown runs in the copied process.
  if (child == 0) {
    auto other = ExclusiveFile::open("T:\\instance.lock", ExclusiveFile::Disposition::open_always);
    ::_exit(!other.has_value() && other.error().sharing_violation ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the file";

  // Moving the handle moves the lock: opening still fails until the moved handle is closed.
  ExclusiveFile moved = std::move(*first);
  EXPECT_FALSE(ExclusiveFile::open("T:\\instance.lock", ExclusiveFile::Disposition::open_existing));
  moved.close();
  EXPECT_TRUE(ExclusiveFile::open("T:\\instance.lock", ExclusiveFile::Disposition::open_existing));
}

TEST_F(FilesTest, ExclusiveFileOpenFailures) {
  // open_existing does not create the file.
  auto missing = ExclusiveFile::open("T:\\missing.lock", ExclusiveFile::Disposition::open_existing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().sharing_violation);
  EXPECT_EQ(missing.error().text, std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(host("missing.lock")));

  fs::create_directory(host("folder"));
  auto folder = ExclusiveFile::open("T:\\folder", ExclusiveFile::Disposition::open_always);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, std::strerror(EISDIR));
}

TEST_F(FilesTest, ReparsePointsAreLinksNotWhatTheyName) {
  fs::create_directory(host("real"));
  write("file.txt", "x");
  fs::create_directory_symlink(host("real"), host("link"));
  fs::create_symlink(host("nowhere"), host("dangling"));
  fs::create_symlink(host("file.txt"), host("file-link"));
  struct Case {
    const char* path;
    std::optional<bool> reparse;  // nullopt: cannot be queried
    bool exists, is_file, is_dir;
  };
  // Links report what they are even when dangling; a trailing backslash still names the link
  // itself; queries on a missing path, a path below a file, or an unmapped drive fail.
  const Case cases[] = {
      {"T:\\real", false, true, false, true},
      {"T:\\file.txt", false, true, true, false},
      {"T:\\link", true, true, false, true},
      {"T:\\link\\", true, true, false, true},
      {"T:\\dangling", true, false, false, false},
      {"T:\\file-link", true, true, true, false},
      {"T:\\missing", std::nullopt, false, false, false},
      {"T:\\file.txt\\below", std::nullopt, false, false, false},
      {"Q:\\no-such-drive", std::nullopt, false, false, false},
  };
  ScopedEnv no_q;
  // Drive Q gets no mapping, so its path cannot be resolved; the old value comes back when no_q is
  // destroyed.
  no_q.unset("DESKVIEW_DRIVE_Q");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reparse = is_reparse_point(c.path);
    if (c.reparse)
      EXPECT_EQ(reparse, *c.reparse);
    else
      EXPECT_FALSE(reparse.has_value());
    EXPECT_EQ(path_exists(c.path), c.exists);
    EXPECT_EQ(is_regular_file(c.path), c.is_file);
    EXPECT_EQ(is_folder(c.path), c.is_dir);
  }
  EXPECT_EQ(is_reparse_point("T:\\missing").error().message, std::strerror(ENOENT));
  EXPECT_EQ(is_reparse_point("T:\\file.txt\\below").error(), std::strerror(ENOTDIR));
}

TEST_F(FilesTest, FolderListing) {
  fs::create_directory(host("empty"));
  write("full/a", "1");
  write("full/b/c", "2");
  write("plain", "3");

  auto empty = FolderListing::open("T:\\empty");
  ASSERT_TRUE(empty.has_value());
  // An empty folder lists nothing, and asking again still gives nothing.
  EXPECT_FALSE(empty->next().has_value());
  EXPECT_FALSE(empty->next().has_value());

  // Only direct children are listed ("b", not "b/c"), in no guaranteed order, hence the sort.
  auto names = list_folder("T:\\full");
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(FolderListing::open("T:\\missing").error(), std::strerror(ENOENT));
  EXPECT_EQ(FolderListing::open("T:\\plain").error(), std::strerror(ENOTDIR));
}

TEST_F(FilesTest, CopyKeepsBytesAndRunnability) {
  std::string payload(200000, '\0');
  // Fills the payload with a repeating pattern of non-text bytes, zeros included.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  write("engine.exe", payload);
  fs::permissions(host("engine.exe"), fs::perms(0755));
  write("session/engine.exe", "old and longer than nothing");

  // The existing destination is overwritten with the source's bytes.
  ASSERT_TRUE(copy_file("T:\\engine.exe", "T:\\session\\engine.exe").has_value());
  EXPECT_EQ(slurp("session/engine.exe"), payload);
  // The owner-execute bit is copied along with the bytes.
  EXPECT_EQ(fs::status(host("session/engine.exe")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  EXPECT_EQ(copy_file("T:\\missing", "T:\\x").error(), std::strerror(ENOENT));
  EXPECT_EQ(copy_file("T:\\session", "T:\\x").error(), std::strerror(EISDIR));
  // A missing destination folder is not created; the copy fails with ENOENT.
  EXPECT_EQ(copy_file("T:\\engine.exe", "T:\\no\\such\\x").error(), std::strerror(ENOENT));
}

TEST_F(FilesTest, CreateRemoveRenameReadWrite) {
  ASSERT_TRUE(create_folder("T:\\WemloInstaller").has_value());
  // create_folder fails on an existing folder, while create_folders makes missing parents and
  // succeeds again on the same path.
  EXPECT_EQ(create_folder("T:\\WemloInstaller").error(), std::strerror(EEXIST));
  ASSERT_TRUE(create_folders("T:\\a\\b\\c").has_value());
  EXPECT_TRUE(create_folders("T:\\a\\b\\c").has_value());
  EXPECT_TRUE(fs::is_directory(host("a/b/c")));

  ASSERT_TRUE(write_file("T:\\a\\progress.txt", "").has_value());
  EXPECT_EQ(read_file("T:\\a\\progress.txt"), "");
  ASSERT_TRUE(write_file("T:\\a\\progress.txt", "id|checking\n").has_value());
  EXPECT_EQ(read_file("T:\\a\\progress.txt"), "id|checking\n");
  EXPECT_EQ(read_file("T:\\a\\missing").error(), std::strerror(ENOENT));

  write("a/old", "new bytes");
  write("a/target", "replaced");
  // Renaming onto an existing file replaces it.
  ASSERT_TRUE(rename_path("T:\\a\\old", "T:\\a\\target").has_value());
  EXPECT_EQ(slurp("a/target"), "new bytes");
  EXPECT_FALSE(fs::exists(host("a/old")));

  // remove_folder does not remove contents, so a non-empty folder fails.
  EXPECT_EQ(remove_folder("T:\\a").error(), std::strerror(ENOTEMPTY));
  EXPECT_EQ(remove_file("T:\\a\\b").error(), std::strerror(EISDIR));
  ASSERT_TRUE(remove_file("T:\\a\\target").has_value());
  EXPECT_EQ(remove_file("T:\\a\\target").error(), std::strerror(ENOENT));
  ASSERT_TRUE(remove_folder("T:\\a\\b\\c").has_value());
  EXPECT_FALSE(fs::exists(host("a/b/c")));
}

TEST_F(FilesTest, InputFileReadsToTheEnd) {
  write("data", std::string(100, 'x'));
  auto file = InputFile::open("T:\\data");
  ASSERT_TRUE(file.has_value());
  unsigned char buffer[64];
  // 100 bytes read through a 64-byte buffer come back as 64, then the remaining 36, then 0 at the
  // end.
  EXPECT_EQ(file->read(buffer), 64u);
  EXPECT_EQ(file->read(buffer), 36u);
  EXPECT_EQ(file->read(buffer), 0u);
  EXPECT_EQ(InputFile::open("T:\\missing").error(), std::strerror(ENOENT));
}

TEST_F(FilesTest, PrivateTemporaryFolders) {
  // A usable temporary folder gives a new folder of this user's own in it.
  fs::create_directories(host("tmp"));
  env_.set("TMPDIR", host("tmp").string());
  const auto made = create_private_temp_folder("unit-");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto made_host = host_path_of(*made);
  ASSERT_TRUE(made_host.has_value());
  // The new folder is made directly inside TMPDIR.
  EXPECT_EQ(made_host->parent_path(), host("tmp"));
  struct stat info {};
  ASSERT_EQ(::lstat(made_host->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // No group or other permission bits are set.
  EXPECT_EQ(info.st_mode & 077, 0u);

  // A missing one fails with the system's text; one whose folders no Windows path can name
  // fails too, and leaves nothing behind.
  env_.set("TMPDIR", host("missing").string());
  EXPECT_EQ(create_private_temp_folder("unit-"), deskview::make_error(std::strerror(ENOENT)));
  // A host folder whose name contains a backslash cannot be named by a Windows path; creation must
  // fail and leave that folder empty.
  fs::create_directories(host("back\\slash"));
  env_.set("TMPDIR", host("back\\slash").string());
  EXPECT_FALSE(create_private_temp_folder("unit-").has_value());
  EXPECT_TRUE(fs::is_empty(host("back\\slash")));
}

// Runs `body` in a child process that a hang cannot outlive; answers its exit code, or 128 plus
// the signal that ended it (SIGALRM when it was still waiting after five seconds).
int in_child_with_deadline(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  // -1 means the wait itself failed.
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FilesTest, EntriesThatAreNoFilesFailAtOnceWithoutBeingRead) {
  // Sets up a pipe, a bound socket and a link to an endless device beside a plain file, then
  // checks that every operation fails on the first three.
  ASSERT_EQ(::mkfifo(host("pipe").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = host("socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/zero", host("endless"));  // a device that never ends
  write("plain", "bytes");

  const std::string invalid = std::strerror(EINVAL);
  struct Operation {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> error_of;  // nullopt: it succeeded
  };
  // Turns a result into its error message, or nullopt when it succeeded.
  auto error_or_none = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return std::string(result.error().message);
  };
  const Operation operations[] = {
      {"InputFile", [&](const std::string& p) { return error_or_none(InputFile::open(p)); }},
      {"read_file", [&](const std::string& p) { return error_or_none(read_file(p)); }},
      {"copy_file from", [&](const std::string& p) { return error_or_none(copy_file(p, "T:\\copy")); }},
      {"ExclusiveFile", [&](const std::string& p) -> std::optional<std::string> {
         auto file = ExclusiveFile::open(p, ExclusiveFile::Disposition::open_existing);
         if (file) return std::nullopt;
         return file.error().text;
       }},
      {"ExclusiveFile append", [&](const std::string& p) -> std::optional<std::string> {
         // Append access with links not followed is expected to fail with ELOOP on the link.
         auto file = ExclusiveFile::open(p, ExclusiveFile::Disposition::open_always, ExclusiveFile::Access::append,
                                         ExclusiveFile::Links::not_followed);
         if (file) return std::nullopt;
         return file.error().text;
       }},
      {"copy_file to", [&](const std::string& p) { return error_or_none(copy_file("T:\\plain", p)); }},
      {"write_file", [&](const std::string& p) { return error_or_none(write_file(p, "x")); }},
  };
  for (const Operation& operation : operations) {
    for (const char* entry : {"T:\\pipe", "T:\\socket", "T:\\endless"}) {
      SCOPED_TRACE(std::string(operation.name) + " " + entry);
      // Each of the 7 operations runs against each of the 3 entries, in 21 separate child
      // processes, so one hang cannot stall the others.
      const int code = in_child_with_deadline([&] {
        const auto error = operation.error_of(entry);
        // Opening a pipe for writing with nobody reading fails before its kind is seen; a link
        // is not followed by an open that refuses links.
        return error && (*error == invalid || *error == std::strerror(ENXIO) || *error == std::strerror(ELOOP));
      });
      // Tells a timeout apart from a wrong or missing error.
      EXPECT_EQ(code, 0) << (code == 128 + SIGALRM ? "still waiting after five seconds" : "did not fail as expected");
    }
  }
  ::close(listener);
  // The pipe was never opened for reading by anybody, and the plain file is still whole.
  EXPECT_EQ(slurp("plain"), "bytes");
  // The pipe is still a pipe: no operation replaced it or removed it.
  EXPECT_EQ(fs::status(host("pipe")).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace deskview::os
