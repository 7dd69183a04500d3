/*
 * Tests the registry readers and the two lookups of the install folder, with the registry and
 * drive T: both redirected into a temporary folder. read_hkcu_string is checked for its size
 * limit, empty and missing values and for cutting at the first zero. read_registry_string is given
 * a function that follows the two-call size-then-data protocol, so data the real store cannot
 * produce can be supplied. Then registered_install_dir and default_install_dir are checked against
 * prepared registry values and folders.
 */
#include "wemlo/setup/installation_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "os_test_support.h"

namespace wemlo::setup {
namespace {

namespace fs = std::filesystem;
using deskview::os::RegistryStatus;
using deskview::os::testing::ScopedEnv;
using deskview::os::testing::TempFolder;

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registry keys become folders and values become files under "registry", so write can place
    // raw value bytes directly, as the zero-byte test does.
    env_.set("DESKVIEW_REGISTRY_DIR", (root_.path() / "registry").string());
    env_.set("DESKVIEW_DRIVE_T", root_.path().string());
  }
  void set(std::string_view key, std::string_view name, std::string_view text) {
    ASSERT_TRUE(deskview::os::hkcu_set_string(key, name, text).has_value());
  }
  void write(std::string_view relative, std::string_view bytes) const {
    const auto file = root_.path() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  TempFolder root_;
  ScopedEnv env_;
};

// "ж" is one UTF-16 unit but two UTF-8 bytes, so 32,767 of them pass too, which shows the limit is
// counted in UTF-16 units.
TEST_F(LookupTest, ReadHkcuStringKeepsTheSizeLimit) {
  // 32,767 characters and the terminator are 65,536 bytes of UTF-16; one more is too many.
  set("Software\\Test", "AtLimit", std::string(32767, 'a'));
  set("Software\\Test", "AboveLimit", std::string(32768, 'a'));
  std::string cyrillic;
  for (int i = 0; i < 32767; ++i) cyrillic += "ж";
  set("Software\\Test", "CyrillicAtLimit", cyrillic);
  set("Software\\Test", "CyrillicAbove", cyrillic + "ж");
  set("Software\\Test", "", "default");
  set("Software\\Test", "Empty", "");

  EXPECT_EQ(read_hkcu_string("Software\\Test", "AtLimit"), std::string(32767, 'a'));
  EXPECT_EQ(read_hkcu_string("Software\\Test", "AboveLimit"), std::nullopt);
  EXPECT_EQ(read_hkcu_string("Software\\Test", "CyrillicAtLimit"), cyrillic);
  EXPECT_EQ(read_hkcu_string("Software\\Test", "CyrillicAbove"), std::nullopt);
  // The empty name reads the key's default value. An existing empty value gives "", while a
  // missing value or a missing key gives nullopt.
  EXPECT_EQ(read_hkcu_string("Software\\Test", ""), "default");
  EXPECT_EQ(read_hkcu_string("Software\\Test", "Empty"), "");
  EXPECT_EQ(read_hkcu_string("Software\\Test", "Missing"), std::nullopt);
  EXPECT_EQ(read_hkcu_string("Software\\Missing", ""), std::nullopt);
}

TEST_F(LookupTest, ReadHkcuStringStopsAtTheFirstZero) {
  write("registry/Software/Test/Embedded", std::string("before\0after", 12));
  EXPECT_EQ(read_hkcu_string("Software\\Test", "Embedded"), "before");
}

// Data this machine's registry cannot hold, fed through the same two calls.
struct FakeValue {
  std::vector<std::uint8_t> bytes;     // the value's data as stored, no terminator added
  std::uint32_t second_size_extra = 0;  // the value grows between the two calls
  int calls = 0;
};
// fake_call is passed as a plain function pointer and cannot capture anything, so its data lives
// in this global, which is reset for each case.
FakeValue fake;

// A call with no buffer reports the stored size. A call with a buffer first adds
// second_size_extra, answers more_data if the buffer is now too small, and otherwise copies the
// bytes and reports the size.
RegistryStatus fake_call(std::string_view, std::string_view, char16_t* buffer, std::uint32_t* size) {
  ++fake.calls;
  auto stored = static_cast<std::uint32_t>(fake.bytes.size());
  if (buffer == nullptr) {
    *size = stored;
    return RegistryStatus::ok;
  }
  stored += fake.second_size_extra;
  if (*size < stored) {
    *size = stored;
    return RegistryStatus::more_data;
  }
  if (!fake.bytes.empty()) std::memcpy(buffer, fake.bytes.data(), fake.bytes.size());
  *size = stored;
  return RegistryStatus::ok;
}

std::vector<std::uint8_t> utf16_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> bytes(units.size() * 2);
  std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

TEST(ReadRegistryString, DataTheStandInCannotHold) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t grows = 0;
    std::optional<std::string> text;
    int calls;
  };
  std::vector<std::uint8_t> odd = utf16_bytes(u"abcd");
  // The value loses the high byte of its last unit, and "abcd" is still expected, so the
  // incomplete last unit is read from its low byte alone.
  odd.pop_back();  // 7 bytes: the last unit holds only its low byte
  std::u16string limit(32767, u'x');
  std::u16string above(32768, u'x');
  // Each case lists the data, how much it grows, the expected text and the number of calls. Lone
  // surrogates become U+FFFD. Up to 65,536 bytes are accepted, with or without a terminator, while
  // 65,538 bytes are refused after the size query alone. A value that grows between the calls is
  // refused, with no third call.
  const Case cases[] = {
      {"no terminator", utf16_bytes(u"Wemlo"), 0, "Wemlo", 2},
      {"odd size", odd, 0, "abcd", 2},
      {"terminated", utf16_bytes(std::u16string(u"Wemlo") + u'\0'), 0, "Wemlo", 2},
      {"lone surrogates", utf16_bytes(u"a\xD800" u"b\xDC00"), 0, "a\uFFFDb\uFFFD", 2},
      {"surrogate pair", utf16_bytes(u"\U0001F600"), 0, "\U0001F600", 2},
      {"no data", {}, 0, "", 2},
      {"exactly the limit", utf16_bytes(limit + u'\0'), 0, std::string(32767, 'x'), 2},
      {"limit without terminator", utf16_bytes(above), 0, std::string(32768, 'x'), 2},
      {"above the limit", utf16_bytes(above + u'\0'), 0, std::nullopt, 1},
      {"grew between calls", utf16_bytes(u"Wemlo"), 2, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeValue{c.bytes, c.grows, 0};
    EXPECT_EQ(read_registry_string(&fake_call, "Key", "Value"), c.text);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST_F(LookupTest, RegisteredInstallDir) {
  struct Case {
    const char* name;
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::optional<std::string> folder;
  };
  // uninstall_key holds the name and binary values, and the folder is the default value of
  // install_dir_key.
  const std::string u(uninstall_key), k(install_dir_key);
  const auto complete = [&](std::string display, std::string binary, std::string folder) {
    return std::map<std::pair<std::string, std::string>, std::string>{
        {{u, "DisplayName"}, display}, {{u, "MainBinaryName"}, binary}, {{k, ""}, folder}};
  };
  // The folder comes back exactly as stored, even when it is empty or unnormalized. It is only
  // returned when DisplayName and MainBinaryName match exactly, including letter case and trailing
  // spaces, and all three values are present.
  const Case cases[] = {
      {"registered", complete("Wemlo", "wemlo-desktop.exe", "C:\\Apps\\Wemlo"), "C:\\Apps\\Wemlo"},
      {"folder unchanged", complete("Wemlo", "wemlo-desktop.exe", " c:/apps/ "), " c:/apps/ "},
      {"empty folder", complete("Wemlo", "wemlo-desktop.exe", ""), ""},
      {"other case", complete("wemlo", "wemlo-desktop.exe", "C:\\Apps"), std::nullopt},
      {"trailing space", complete("Wemlo ", "wemlo-desktop.exe", "C:\\Apps"), std::nullopt},
      {"other binary", complete("Wemlo", "Wemlo-Desktop.exe", "C:\\Apps"), std::nullopt},
      {"no folder",
       {{{u, "DisplayName"}, "Wemlo"}, {{u, "MainBinaryName"}, "wemlo-desktop.exe"}},
       std::nullopt},
      {"no binary", {{{u, "DisplayName"}, "Wemlo"}, {{k, ""}, "C:\\Apps"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the registry for each case keeps values from earlier cases from satisfying later
    // ones.
    fs::remove_all(root_.path() / "registry");
    for (const auto& [where, text] : c.values) set(where.first, where.second, text);
    EXPECT_EQ(registered_install_dir(), c.folder);
  }
}

// The registered folder is returned as written when it holds wemlo-desktop.exe as a file, or as a
// link to a file. Otherwise the result is the base plus "\Wemlo": when the program is missing,
// when its name is a folder, when the folder is missing, when the path is empty or when nothing is
// registered.
TEST_F(LookupTest, DefaultInstallDir) {
  write("installed/wemlo-desktop.exe", "MZ");
  write("moved/readme.txt", "");
  fs::create_directories(root_.path() / "folder-named/wemlo-desktop.exe");
  write("elsewhere/real.exe", "MZ");
  fs::create_directories(root_.path() / "linked");
  fs::create_symlink(root_.path() / "elsewhere/real.exe", root_.path() / "linked/wemlo-desktop.exe");

  const std::string base = "T:\\Users\\Test\\AppData\\Local";
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {"T:\\installed", "T:\\installed"},
      {"T:/installed/", "T:/installed/"},
      {"T:\\linked", "T:\\linked"},
      {"T:\\moved", base + "\\Wemlo"},
      {"T:\\folder-named", base + "\\Wemlo"},
      {"T:\\missing", base + "\\Wemlo"},
      {"", base + "\\Wemlo"},
      {std::nullopt, base + "\\Wemlo"},
  };
  for (const auto& [registered, expected] : cases)
    EXPECT_EQ(default_install_dir(base, registered), expected) << registered.value_or("<none>");
  // A trailing backslash on the base is not doubled when "\Wemlo" is appended.
  EXPECT_EQ(default_install_dir("T:\\Local\\", std::nullopt), "T:\\Local\\Wemlo");
}

}  // namespace
}  // namespace wemlo::setup
