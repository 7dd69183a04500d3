/*
 * Tests validate_install_dir and its helper functions on Windows-style paths whose drive T: maps
 * to a temporary host folder. It covers trimming, a byte length limit, forbidden characters and
 * forms, protected folders taken from environment variables, the base folder, links, existing
 * content, the registered-folder exemption and unreadable folders. Each case is checked by
 * InstallDirTest::check, which calls the validator with the fixture's base "T:\Local" and an
 * optional registered folder. Each refusal is compared with one of the message texts loaded below
 * from texts.
 */
#include "wemlo/setup/install_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "os_test_support.h"
#include "wemlo/setup/texts.h"

namespace wemlo::setup {
namespace {

namespace fs = std::filesystem;
using deskview::os::testing::ScopedEnv;
using deskview::os::testing::TempFolder;

// Copies of the message texts, so the expected results in the cases can be compared as plain
// strings.
const std::string form(texts::install_dir_form);
const std::string local_disk(texts::install_dir_local_disk);
const std::string own_folder(texts::install_dir_own_folder);
const std::string protected_folder(texts::install_dir_protected_folder);
const std::string base_message(texts::install_dir_base);
const std::string links(texts::install_dir_links);
const std::string no_access(texts::install_dir_no_access);

// One validator call: when accepted is true, expected is the folder returned, and otherwise it is
// the message.
struct Case {
  std::string input;
  std::string expected;  // the folder returned, or the message
  bool accepted;
};

Case ok(std::string input, std::string folder) { return {std::move(input), std::move(folder), true}; }
Case refused(std::string input, std::string message) {
  return {std::move(input), std::move(message), false};
}

// The scratch folder is drive T:; no protected-folder variable is set unless a test sets it.
class InstallDirTest : public ::testing::Test {
 protected:
  // Points drive T: at the scratch folder, so link, content and permission checks touch only files
  // this test creates.
  void SetUp() override {
    env_.set("DESKVIEW_DRIVE_T", root_.path().string());
    // Clears every protected-folder variable, so folders named in the host's environment cannot
    // turn accepted cases into refusals.
    for (std::string_view variable : protected_folder_variables) env_.unset(std::string(variable));
  }

  // registered is passed straight to the validator as the folder of an existing installation.
  // Cases run in order, and a failed ASSERT ends the whole list.
  void check(const std::vector<Case>& cases, std::optional<std::string_view> registered = {}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("input: [" + c.input + "]");
      const auto result = validate_install_dir(c.input, base_, registered);
      if (c.accepted) {
        // error() is only read when the assertion fails, that is, when there is no value.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.expected);
      } else {
        // *result is only evaluated when the assertion fails, that is, when a folder was returned,
        // so dereferencing it is valid.
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error().message, c.expected);
      }
    }
  }

  fs::path host(std::string_view relative) const { return root_.path() / relative; }
  void write(std::string_view relative, std::string_view bytes) const {
    fs::create_directories(host(relative).parent_path());
    std::ofstream(host(relative), std::ios::binary) << bytes;
  }

  TempFolder root_;
  ScopedEnv env_;
  std::string base_ = "T:\\Local";
};

// Leading and trailing white space and trailing separators are dropped, and "/" becomes "\". Inner
// repeated separators and the letter case are kept as typed. Characters such as U+200B and U+180E
// are not White_Space, so they stay at the end.
TEST_F(InstallDirTest, TrimmingAndSeparators) {
  check({
      ok("  T:/Apps/Wemlo/  ", "T:\\Apps\\Wemlo"),
      ok("T:\\Apps\\Wemlo\t", "T:\\Apps\\Wemlo"),
      ok("\r\n\v\f T:\\Apps\\Wemlo", "T:\\Apps\\Wemlo"),
      // Every White_Space character goes at the ends, and nothing else does.
      ok("\u3000\u00A0T:\\Apps\\Wemlo\u0085\u2028\u202F\u205F\u1680\u200A",
         "T:\\Apps\\Wemlo"),
      ok("T:\\Apps\\Wemlo\u200B", "T:\\Apps\\Wemlo\u200B"),
      ok("T:\\Apps\\Wemlo\u180E", "T:\\Apps\\Wemlo\u180E"),
      ok("T:\\Apps\\We\u00A0mlo", "T:\\Apps\\We\u00A0mlo"),
      ok("T:\\Apps\\\\\\Wemlo\\\\", "T:\\Apps\\\\\\Wemlo"),
      ok("t:\\Apps\\WEMLO", "t:\\Apps\\WEMLO"),
      refused("", form),
      refused("   \t ", form),
      refused("\u3000", form),
  });
}

// The limit is 220 bytes of UTF-8 after trimming: "T:\" plus 217 letters is exactly 220 and is
// accepted, while 218 letters is refused.
TEST_F(InstallDirTest, LengthIsCountedInBytes) {
  const std::string prefix = "T:\\";
  std::string cyrillic_220 = prefix;
  for (int i = 0; i < 108; ++i) cyrillic_220 += "ж";
  cyrillic_220 += "a";
  // "T:\" is 3 bytes, 108 "ж" are 216 and "a" is 1, so 220 bytes from only 112 characters is still
  // at the limit.
  ASSERT_EQ(cyrillic_220.size(), 220u);
  check({
      ok(prefix + std::string(217, 'a'), prefix + std::string(217, 'a')),
      refused(prefix + std::string(218, 'a'), form),
      ok("  " + prefix + std::string(217, 'a') + "  ", prefix + std::string(217, 'a')),
      ok(cyrillic_220, cyrillic_220),
      refused(cyrillic_220 + "a", form),
      // Trailing "\" still count: the limit applies before they are removed.
      refused(prefix + std::string(216, 'a') + "\\\\", form),
  });
}

// Refused are ?, %, the characters <>"|*, the C0 controls, DEL, the C1 controls U+0080 to U+009F
// and any "\\?\" prefix. U+00A1, the first character after the C1 range, and Cyrillic letters are
// accepted.
TEST_F(InstallDirTest, ForbiddenCharacters) {
  std::vector<Case> cases = {
      refused("T:\\Apps\\Wemlo?", form),   refused("T:\\Apps\\100%", form),
      refused("T:\\Apps\\We\tmlo", form),  refused("T:\\<Wemlo>", form),
      refused("T:\\\"Wemlo\"", form),      refused("T:\\We|mlo", form),
      refused("T:\\We*mlo", form),         refused("T:\\We\x7Fmlo", form),
      refused("T:\\We\u0080mlo", form),    refused("T:\\We\u009Fmlo", form),
      refused("T:\\We\x1Fmlo", form),      refused("\\\\?\\C:\\Wemlo", form),
      ok("T:\\We\u00A1mlo", "T:\\We\u00A1mlo"),
      ok("T:\\Папка Wemlo", "T:\\Папка Wemlo"),
  };
  // The length is given explicitly, so the string keeps its embedded zero byte and the five
  // characters after it. A plain literal would stop at the zero.
  cases.push_back(refused(std::string("T:\\We\0mlo", 9), form));
  cases.push_back(refused("T:\\We\xFFmlo", form));  // not UTF-8 at all
  check(cases);
}

// Any ":" other than the drive's is refused with the form message. This includes a second colon
// right after the drive and device prefixes such as "\\.\".
TEST_F(InstallDirTest, ColonOnlyInTheDrive) {
  check({
      refused("T:\\Apps:x", form),
      refused("T:\\Apps\\Wemlo:", form),
      refused("Ж:\\Apps", form),         // the third byte starts a character
      refused("\\\\.\\C:\\Wemlo", form),
      refused("T::\\Apps", form),
      refused("aЖ:\\Apps", local_disk),  // the third byte is inside "Ж": no ":" rule
      refused("€:\\Apps", local_disk),
  });
}

// Only a letter, a colon and a backslash as the start are accepted, so drive-relative, rooted, UNC
// and pipe paths are refused. A ".." component is refused, while ".", "..." and names that merely
// begin with ".." are accepted unchanged.
TEST_F(InstallDirTest, OnlyPlainDrivePaths) {
  check({
      refused("C:", local_disk),
      refused("T:Apps\\Wemlo", local_disk),
      refused("Apps\\Wemlo", local_disk),
      refused("\\Apps\\Wemlo", local_disk),
      refused("\\\\server\\share\\Wemlo", local_disk),
      refused("//server/share/Wemlo", local_disk),
      refused("\\\\.\\pipe\\Wemlo", local_disk),
      refused("1:\\Wemlo", local_disk),
      refused("T:\\Apps\\..\\Wemlo", local_disk),
      refused("T:\\Apps\\Wemlo\\..", local_disk),
      ok("T:\\Apps\\.\\Wemlo", "T:\\Apps\\.\\Wemlo"),
      ok("T:\\Apps\\...\\Wemlo", "T:\\Apps\\...\\Wemlo"),
      ok("T:\\Apps\\..Wemlo", "T:\\Apps\\..Wemlo"),
  });
}

// A drive root is refused however it is spelled. Any component that ends in a dot or a space is
// also refused, even one in the middle of the path.
TEST_F(InstallDirTest, RootsAndNamesEndingInDotOrSpace) {
  check({
      refused("C:\\", own_folder),
      refused("C:\\\\\\", own_folder),
      refused("T:/", own_folder),
      refused("T:\\.", own_folder),
      refused("D:\\Wemlo.", own_folder),
      refused("D:\\Wemlo \\", own_folder),
      refused("D:\\Apps\\Wemlo..\\", own_folder),
      ok("D:\\Wemlo.d", "D:\\Wemlo.d"),
  });
}

// SystemRoot protects its whole tree, while USERPROFILE protects only the folder itself, so a
// child of the profile is accepted. Names match without regard to case, on component boundaries
// only, so "WindowsApps" does not match "Windows". A trailing backslash in a value is ignored.
TEST_F(InstallDirTest, ProtectedFolders) {
  env_.set("SystemRoot", "T:\\Windows");
  env_.set("USERPROFILE", "T:\\Users\\Test");
  env_.set("LOCALAPPDATA", "T:\\Users\\Test\\AppData\\Local\\");
  // Because the "/" is not converted, this value never matches "T:\Temp", and that folder stays
  // allowed.
  env_.set("TEMP", "T:/Temp");  // "/" in a value is left as it is
  env_.set("ProgramFiles(x86)", "T:\\Program Files (x86)");
  env_.set("APPDATA", "T:\\Профиль\\ДАННЫЕ");
  env_.set("ProgramFiles", "T:\\\u0130nstall");
  check({
      refused("t:\\windows\\", protected_folder),
      refused("T:\\Windows\\Wemlo", protected_folder),
      refused("T:\\WINDOWS\\System32\\Wemlo", protected_folder),
      ok("T:\\WindowsApps\\Wemlo", "T:\\WindowsApps\\Wemlo"),
      refused("T:\\USERS\\test", protected_folder),
      ok("T:\\Users\\Test\\Wemlo", "T:\\Users\\Test\\Wemlo"),
      refused("T:\\Users\\Test\\AppData\\Local", protected_folder),
      ok("T:\\Temp", "T:\\Temp"),
      refused("T:\\program files (X86)", protected_folder),
      refused("T:\\профиль\\данные", protected_folder),
      // Windows upper-cases one unit at a time: U+0130 stays itself, and neither "i" nor "i"
      // with a combining dot becomes it.
      refused("T:\\\u0130NSTALL", protected_folder),
      ok("T:\\i\u0307NSTALL", "T:\\i\u0307NSTALL"),
      ok("T:\\install", "T:\\install"),
      // The same folders written with "." and empty components.
      refused("T:\\.\\Windows\\Wemlo", protected_folder),
      refused("T:\\\\Windows\\Wemlo", protected_folder),
      refused("T:\\Windows\\.", protected_folder),
      refused("T:\\Users\\Test\\.", protected_folder),
      refused("T:\\Users\\\\Test", protected_folder),
      refused("T:/./Users//Test/AppData/Local/.", protected_folder),
      ok("T:\\Users\\.\\Test\\Wemlo", "T:\\Users\\.\\Test\\Wemlo"),
  });
  // A value written with such components protects the folder it names.
  env_.set("USERPROFILE", "T:\\Users\\.\\\\Other\\");
  // Both "." and the empty component in the value are dropped, so it protects "T:\Users\Other".
  check({refused("T:\\Users\\Other", protected_folder)});
}

// These inputs end in dots or spaces, yet they get protected_folder rather than own_folder, so for
// them the protected-folder check runs before the check on names.
TEST_F(InstallDirTest, ProtectedFoldersAsWindowsResolvesNames) {
  // Windows drops trailing dots and spaces from every name and compares names by its own
  // one-to-one upper-case table, in which σ and ς are both Σ.
  struct Row {
    const char* profile;
    const char* input;
    std::optional<std::string> accepted;
  };
  // Each row gives the USERPROFILE value, the input and the folder expected back, with nullopt
  // meaning refused as protected.
  const Row rows[] = {
      {"C:\\Users\\Test", "C:\\Windows.\\Wemlo", std::nullopt},
      {"C:\\Users\\Test", "C:\\Windows \\Wemlo", std::nullopt},
      {"C:\\Users\\Test", "C:\\WINDOWS. . .\\System32\\Wemlo", std::nullopt},
      {"C:\\Users\\Test", "C:\\Users.\\Test", std::nullopt},
      {"C:\\Users\\Test", "C:\\users \\TEST", std::nullopt},
      {"C:\\Users\\Test", "C:\\Users\\Test.d", "C:\\Users\\Test.d"},
      {"C:\\Users\\Test", "C:\\Windows.d\\Wemlo", "C:\\Windows.d\\Wemlo"},
      {"C:\\Users\\ΟΔΟΣ", "c:\\users\\οδοσ", std::nullopt},
      {"C:\\Users\\ΟΔΟΣ", "c:\\users\\οδος", std::nullopt},
      {"C:\\Users\\οδος", "C:\\USERS.\\ΟΔΟΣ", std::nullopt},
      {"C:\\Users\\ΟΔΟΣ", "C:\\Users\\ΟΔΟΣ\\Wemlo",
       "C:\\Users\\ΟΔΟΣ\\Wemlo"},
      // ß has no one-to-one upper case: SS is another name.
      {"C:\\Users\\Straße", "C:\\USERS\\STRASSE", "C:\\USERS\\STRASSE"},
  };
  // SystemRoot stays the same for every row, while USERPROFILE is set again for each row.
  env_.set("SystemRoot", "C:\\Windows");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    env_.set("USERPROFILE", row.profile);
    const auto result = validate_install_dir(row.input, base_, std::nullopt);
    if (row.accepted)
      EXPECT_EQ(result, *row.accepted);
    else
      EXPECT_EQ(result, deskview::make_error(protected_folder));
  }
}

// Both variables are set, so they are not left unset as SetUp leaves them.
TEST_F(InstallDirTest, ProtectedFolderEdgeValues) {
  env_.set("USERPROFILE", "");
  env_.set("SystemRoot", "T:\\");
  // An empty variable protects nothing; a root as SystemRoot protects its whole drive.
  check({
      refused("T:\\Wemlo", protected_folder),
      ok("D:\\Wemlo", "D:\\Wemlo"),
  });
}

// The base is refused in any spelling that reduces to it, including a lower-case drive letter,
// "/", "." and doubled separators. "T:\local" is accepted, so apart from the drive letter this
// match keeps letter case. Folders below the base are accepted.
TEST_F(InstallDirTest, TheBaseItself) {
  check({
      refused("T:\\Local", base_message),
      refused("t:\\Local\\", base_message),
      refused("T:/Local", base_message),
      refused("T:\\.\\Local", base_message),
      refused("T:\\\\Local", base_message),
      ok("T:\\local", "T:\\local"),
      ok("T:\\Local\\Wemlo", "T:\\Local\\Wemlo"),
  });
}

// A link anywhere on the path is refused: in the middle, as the last component, or even when it
// points nowhere. Only a path made of real folders, or of real folders followed by names that do
// not exist yet, is accepted.
TEST_F(InstallDirTest, LinksOnTheWay) {
  fs::create_directories(host("real/existing"));
  // "junction" is a directory symlink on the host.
  fs::create_directory_symlink(host("real"), host("junction"));
  fs::create_symlink(host("nowhere"), host("dangling"));
  fs::create_directory_symlink(host("real/existing"), host("real/link"));
  check({
      refused("T:\\junction\\Wemlo", links),
      refused("T:\\junction\\Wemlo\\Deeper", links),
      refused("T:\\junction\\existing", links),
      refused("T:\\junction", links),
      refused("T:\\dangling\\Wemlo", links),
      refused("T:\\real\\link", links),
      ok("T:\\real\\existing", "T:\\real\\existing"),
      ok("T:\\real\\Wemlo", "T:\\real\\Wemlo"),
  });
}

// An empty or missing folder is accepted. A folder holding any file, even a hidden dot-file, is
// refused with a message that names the normalized path. A plain file given as the folder gets
// no_access.
TEST_F(InstallDirTest, ExistingFolders) {
  fs::create_directories(host("empty"));
  write("full/readme.txt", "x");
  write("hidden/.settings", "x");
  write("registered/wemlo-desktop.exe", "x");
  write("file.txt", "x");
  check({
      ok("T:\\empty", "T:\\empty"),
      ok("T:\\empty\\", "T:\\empty"),
      refused("T:\\full", folder_not_empty_message("T:\\full")),
      refused("T:/full/", folder_not_empty_message("T:\\full")),
      refused("T:\\hidden", folder_not_empty_message("T:\\hidden")),
      refused("T:\\file.txt", no_access),
      ok("T:\\file.txt\\Wemlo", "T:\\file.txt\\Wemlo"),
      ok("T:\\new\\Wemlo", "T:\\new\\Wemlo"),
  });
  // Pins the exact user-visible text that folder_not_empty_message builds around the path.
  EXPECT_EQ(folder_not_empty_message("T:\\full"),
            "В папке «T:\\full» уже есть другие файлы. Выберите другую папку или нажмите «По "
            "умолчанию».");

  // The registered installation may be reused whatever it holds, however it is written.
  for (std::string_view registered :
       {"T:\\registered", "t:/registered/", "T:\\registered\\\\"}) {
    // Every spelling of the registered folder exempts "T:\registered" from the content check, and
    // only that folder: "T:\full" is still refused.
    SCOPED_TRACE(registered);
    check({ok("T:\\registered", "T:\\registered"),
           refused("T:\\full", folder_not_empty_message("T:\\full"))},
          registered);
  }
  // Registering a subfolder does not exempt its parent.
  check({refused("T:\\registered", folder_not_empty_message("T:\\registered"))},
        "T:\\registered\\other");

  // On a file system that tells case apart, another spelling is another folder: neither the
  // registered one nor a folder written like it in other letters is exempt for the other.
  write("REGISTERED/users-file.txt", "x");
  // Now "T:\REGISTERED" and "T:\registered" are two folders, so registering a spelling that points
  // at the other folder exempts nothing.
  for (std::string_view registered : {"T:\\REGISTERED", "T:\\Registered"}) {
    SCOPED_TRACE(registered);
    check({refused("T:\\registered", folder_not_empty_message("T:\\registered"))}, registered);
  }
  // With the exact folder registered, its differently cased sibling is still checked and refused.
  check({refused("T:\\REGISTERED", folder_not_empty_message("T:\\REGISTERED")),
         ok("T:\\registered", "T:\\registered")},
        "T:\\registered");
}

// Listing a folder needs read permission, which root never lacks: the check runs in a child
// that gave up root, against a folder without permissions.
TEST_F(InstallDirTest, FolderThatCannotBeListed) {
  // Other users must be able to pass through the scratch folder to reach "locked" once the child
  // is no longer root.
  fs::permissions(root_.path(), fs::perms(0755));
  fs::create_directories(host("locked"));
  write("locked/inside", "x");
  // The mode allows passing through the folder but not reading it, so its contents cannot be
  // listed and the validator must answer no_access.
  fs::permissions(host("locked"), fs::perms(0311));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The change of user happens only in the child, so the test process keeps its own rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // _exit skips the test framework's cleanup in the copied process. Exit codes 2 and 3 tell a
    // failed change of user and a failed write apart from success.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const auto result = validate_install_dir("T:\\locked", "T:\\Local", std::nullopt);
    // The "accepted " prefix keeps an accepted folder from ever equalling the no_access text.
    const std::string answer = result ? "accepted " + *result : result.error().message;
    if (::write(pipe_fds[1], answer.data(), answer.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char chunk[512];
  // Reading stops at end of file. This needs the parent's own write end closed, which is done
  // above, and the child's end closed when it exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A nonzero status means the child could not drop root or could not report its answer, so the
  // answer cannot be trusted.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(answer, no_access);
}

// trim_trailing_backslashes removes only "\" and leaves "/", and an all-backslash string becomes
// empty. to_windows_path swaps each "/" for "\" without collapsing doubled separators.
TEST(InstallDirHelpers, TrimmingAndNames) {
  EXPECT_EQ(trim_trailing_backslashes("C:\\Apps\\\\\\"), "C:\\Apps");
  EXPECT_EQ(trim_trailing_backslashes("C:\\Apps/"), "C:\\Apps/");
  EXPECT_EQ(trim_trailing_backslashes("\\\\"), "");
  EXPECT_EQ(trim_trailing_backslashes(""), "");
  EXPECT_EQ(to_windows_path("C:/Apps//Wemlo/"), "C:\\Apps\\\\Wemlo\\");
  EXPECT_EQ(to_windows_path(""), "");

  // An absent name and an empty name count as not ending in a dot or space, "." counts as ending
  // in one, and a tab is not treated as a space.
  const std::pair<std::optional<std::string_view>, bool> names[] = {
      {std::nullopt, false}, {"", false},  {"Wemlo", false}, {"Wemlo.", true},
      {"Wemlo ", true},      {".", true}, {"a.b", false},   {"Wemlo\t", false},
  };
  for (const auto& [name, expected] : names)
    EXPECT_EQ(ends_with_dot_or_space(name), expected) << name.value_or("<absent>");
}

// same_path_normalized compares the text after it converts "/", drops trailing separators and
// lower-cases the letters.
TEST(InstallDirHelpers, SamePathNormalized) {
  struct Case {
    std::optional<std::string_view> a;
    std::string_view b;
    bool same;
  };
  // An absent first path never matches. "." components and trailing spaces are not resolved. An
  // invalid byte compares equal to U+FFFD. Two empty strings match.
  const Case cases[] = {
      {std::nullopt, "C:\\Apps", false},
      {"C:/Apps/Wemlo/", "c:\\apps\\wemlo", true},
      {"C:\\Apps\\Wemlo\\\\", "C:\\Apps\\Wemlo", true},
      {"C:\\ПАПКА\\Ёж", "c:\\папка\\ёж", true},
      {"C:\\Apps\\.\\Wemlo", "C:\\Apps\\Wemlo", false},  // text, not components
      {"C:\\Straße", "c:\\strasse", false},             // lower-casing, not case folding
      {"C:\\Apps\\Wemlo ", "C:\\Apps\\Wemlo", false},
      {"C:\\\xFF", "C:\\\uFFFD", true},
      {"", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(same_path_normalized(c.a, c.b), c.same) << c.a.value_or("<absent>") << " | " << c.b;
}

}  // namespace
}  // namespace wemlo::setup
