/*
 * Tests a registry store for HKCU string values that lives in folders: each key is a folder and
 * each value a file holding UTF-8 text, with the default value in a file named "@". Reading
 * follows the two-call pattern of RegGetValueW: first the size in bytes, then UTF-16 data with its
 * terminator. Key and value names match whatever their letter case. Names that would leave the
 * root, or that hold empty, "." or ".." parts, are not found. The root comes from
 * DESKVIEW_REGISTRY_DIR, then XDG_CONFIG_HOME, then HOME.
 */
#include "deskview/os/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "os_test_support.h"

namespace deskview::os {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Each test gets a fresh temporary folder as its registry root. root_ is declared before env_, so
// the environment is restored before the folder is deleted.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("DESKVIEW_REGISTRY_DIR", root_.path().string()); }

  // Writes bytes straight into the store, bypassing hkcu_set_string, to check how a given layout
  // on disk is read.
  void write_raw(const std::filesystem::path& relative, std::string_view bytes) {
    const auto file = root_.path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  // The value as the two calls of RegGetValueW give it: the size, then the data.
  std::optional<std::u16string> get(std::string_view key, std::string_view name) {
    // A null buffer asks only for the size. The buffer is pre-filled with U+FFFF so that any unit
    // left unwritten would show in the comparison. The size must be even because each UTF-16 unit
    // takes two bytes.
    std::uint32_t size = 0;
    if (hkcu_get_string(key, name, nullptr, &size) != RegistryStatus::ok) return std::nullopt;
    EXPECT_EQ(size % 2, 0u);
    std::u16string data(size / 2, u'\xFFFF');
    std::uint32_t filled = size;
    EXPECT_EQ(hkcu_get_string(key, name, data.data(), &filled), RegistryStatus::ok);
    EXPECT_EQ(filled, size);
    return data;
  }

  TempFolder root_;
  ScopedEnv env_;
};

TEST_F(RegistryTest, ValuesAreUtf16WithTheirTerminator) {
  struct Case {
    const char* utf8;
    std::u16string data;
  };
  // Rows cover an empty value, which is still one terminator, Cyrillic text, a four-byte UTF-8
  // character that becomes a surrogate pair, and a stray 0xFF byte that becomes U+FFFD.
  const Case cases[] = {
      {"", std::u16string(1, u'\0')},
      {"Wemlo", std::u16string(u"Wemlo") + u'\0'},
      {"Ёжик", std::u16string(u"Ёжик") + u'\0'},
      {"\xF0\x9F\x98\x80", std::u16string(u"\U0001F600") + u'\0'},
      {"a\xFF" "b", std::u16string(u"a\uFFFDb") + u'\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    // Every row writes the same value again, so each write must replace the previous text
    // entirely.
    ASSERT_TRUE(hkcu_set_string("Software\\Test", "Value", c.utf8).has_value());
    EXPECT_EQ(get("Software\\Test", "Value"), c.data);
  }
}

TEST_F(RegistryTest, LayoutIsAFolderPerKeyAndAFilePerValue) {
  // The backslashes of a key path become nested folders, and the empty value name reads the "@"
  // file.
  write_raw("Software/wemlo/Wemlo/@", "C:\\Apps\\Wemlo");
  write_raw("Software/wemlo/Wemlo/Named", "x");
  EXPECT_EQ(get("Software\\wemlo\\Wemlo", ""), std::u16string(u"C:\\Apps\\Wemlo") + u'\0');
  EXPECT_EQ(get("Software\\wemlo\\Wemlo", "Named"), std::u16string(u"x") + u'\0');

  ASSERT_TRUE(hkcu_set_string("Software\\Other", "", "default").has_value());
  std::ifstream written(root_.path() / "Software/Other/@");
  std::string text;
  // The file must hold the UTF-8 text, not the UTF-16 form the reader returns.
  std::getline(written, text);
  EXPECT_EQ(text, "default");
}

TEST_F(RegistryTest, SmallBufferAsksForMoreData) {
  // "abcdef" plus its terminator is 7 units, or 14 bytes. The 4-unit buffer holds only 8 bytes, so
  // the call reports more_data and sets size to the 14 bytes needed.
  ASSERT_TRUE(hkcu_set_string("K", "V", "abcdef").has_value());
  char16_t buffer[4] = {};
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(hkcu_get_string("K", "V", buffer, &size), RegistryStatus::more_data);
  EXPECT_EQ(size, 14u);
}

// The bound is 1 MiB of file bytes. The zero bytes of a sparse file each become one UTF-16 unit,
// so a file of exactly 1 << 20 bytes reads as (2 << 20) + 2 bytes including the terminator. One
// byte more, or 512 MiB, fails from the size alone.
TEST_F(RegistryTest, AValueFileLargerThanAnyValueIsRefusedUnread) {
  // Sparse files: what matters is their size, not their bytes.
  const auto sized = [&](const char* name, std::uintmax_t size) {
    write_raw(std::string("Software/Big/") + name, "");
    std::filesystem::resize_file(root_.path() / "Software/Big" / name, size);
  };
  sized("AtTheBound", 1u << 20);
  sized("OneByteMore", (1u << 20) + 1);
  sized("Huge", std::uintmax_t(512) << 20);
  std::uint32_t size = 0;
  EXPECT_EQ(hkcu_get_string("Software\\Big", "AtTheBound", nullptr, &size), RegistryStatus::ok);
  EXPECT_EQ(size, (2u << 20) + 2);
  for (const char* name : {"OneByteMore", "Huge"}) {
    SCOPED_TRACE(name);
    size = 0;
    EXPECT_EQ(hkcu_get_string("Software\\Big", name, nullptr, &size), RegistryStatus::failed);
  }
}

TEST_F(RegistryTest, MissingAndUnusableNamesAreNotFound) {
  write_raw("Software/Key/Sub/@", "a key, not a value");
  write_raw("outside", "not in any key");
  // A key folder is not a string value. Key paths with "..", ".", an empty part or a trailing
  // backslash are refused, and so are value names that reach outside the key; each comes back
  // not_found.
  const std::pair<const char*, const char*> cases[] = {
      {"Software\\Missing", "V"},
      {"Software\\Key", "Missing"},
      {"Software\\Key", "Sub"},  // a subkey is no string value
      {"Software\\Key\\..\\..", "outside"},
      {"Software\\Key\\.\\Sub", ""},
      {"Software\\\\Key", "x"},
      {"Software\\Key\\", "x"},
      {"Software", "../outside"},
      {"Software", ".."},
  };
  for (const auto& [key, name] : cases) {
    SCOPED_TRACE(std::string(key) + " / " + name);
    std::uint32_t size = 0;
    EXPECT_EQ(hkcu_get_string(key, name, nullptr, &size), RegistryStatus::not_found);
  }
  // A write whose key climbs out of the root must fail and must create nothing beside the root.
  EXPECT_FALSE(hkcu_set_string("Software\\..\\..\\escape", "V", "x").has_value());
  EXPECT_FALSE(std::filesystem::exists(root_.path().parent_path() / "escape"));
}

// Windows matches key and value names whatever their letter case, and a value keeps the case it
// was created with when it is written again under another.
TEST_F(RegistryTest, NamesMatchWhateverTheirCase) {
  // A Cyrillic key shows that case matching covers more than ASCII.
  ASSERT_TRUE(hkcu_set_string("Software\\Wemlo\\Ключ", "DisplayName", "first").has_value());
  const std::pair<const char*, const char*> spellings[] = {
      {"Software\\Wemlo\\Ключ", "DisplayName"},
      {"SOFTWARE\\wemlo\\КЛЮЧ", "displayname"},
      {"software\\WEMLO\\ключ", "DISPLAYNAME"},
  };
  for (const auto& [key, name] : spellings) {
    SCOPED_TRACE(std::string(key) + " / " + name);
    EXPECT_EQ(get(key, name), std::u16string(u"first") + u'\0');
  }
  // Writing under a second spelling updates the existing value in place, so the first spelling
  // reads the new text.
  ASSERT_TRUE(hkcu_set_string("SOFTWARE\\WEMLO\\КЛЮЧ", "DISPLAYNAME", "second").has_value());
  EXPECT_EQ(get("Software\\Wemlo\\Ключ", "DisplayName"), std::u16string(u"second") + u'\0');
  // The Software, Wemlo and Ключ folders plus the DisplayName file make four entries; a fifth
  // would mean a duplicate was made.
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(root_.path()),
                          std::filesystem::recursive_directory_iterator()),
            4)  // three keys and one value
      << "a second spelling made a second key or value";

  // Values stored by earlier versions in their own case are found the same way.
  write_raw("Software/Old/Value", "old");
  // The match covers the whole name: "VALUES" does not find "Value".
  EXPECT_EQ(get("software\\old", "VALUE"), std::u16string(u"old") + u'\0');
  EXPECT_EQ(get("software\\old", "VALUES"), std::nullopt);
}

// Every name has its own file: "@" is not the default value, and names holding "/" or "%" are
// stored and read back exactly.
TEST_F(RegistryTest, EveryNameHasItsOwnFile) {
  // The names "@", "%", "%40", "a/b" and "a%2Fb" must be stored so that none of them collides with
  // the default value or with one another.
  const std::pair<const char*, const char*> values[] = {
      {"", "default"}, {"@", "at"},        {"%40", "percent 40"}, {"a/b", "slash"},
      {"a%2Fb", "percent 2F"}, {"%", "percent"}, {"@@", "two at"},
  };
  for (const auto& [name, text] : values)
    ASSERT_TRUE(hkcu_set_string("Software\\Names", name, text).has_value()) << name;
  for (const auto& [name, text] : values) {
    SCOPED_TRACE(name);
    std::u16string expected;
    // The texts are ASCII, so widening each char gives their UTF-16 form.
    for (const char* c = text; *c; ++c) expected += static_cast<char16_t>(*c);
    EXPECT_EQ(get("Software\\Names", name), expected + u'\0');
  }
  // Keys too: a key named "@" is not the default value of its parent.
  ASSERT_TRUE(hkcu_set_string("Software\\Keys", "", "parent").has_value());
  ASSERT_TRUE(hkcu_set_string("Software\\Keys\\@", "", "key").has_value());
  ASSERT_TRUE(hkcu_set_string("Software\\Keys\\a/b\\%", "v", "deep").has_value());
  EXPECT_EQ(get("Software\\Keys", ""), std::u16string(u"parent") + u'\0');
  EXPECT_EQ(get("Software\\Keys\\@", ""), std::u16string(u"key") + u'\0');
  EXPECT_EQ(get("Software\\Keys\\a/b\\%", "v"), std::u16string(u"deep") + u'\0');
  // The key "a/b" is a single key, not a key "b" under "a", so "a" holds no value "v".
  EXPECT_EQ(get("Software\\Keys\\a", "v"), std::nullopt);
}

// FIFOs stand where a named value and the default value would be. Reading must report not_found
// right away, without blocking on the pipe.
TEST_F(RegistryTest, ValueStoredAsAPipeIsNotFoundAtOnce) {
  std::filesystem::create_directories(root_.path() / "Software/Key");
  ASSERT_EQ(::mkfifo((root_.path() / "Software/Key/Value").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_.path() / "Software/Key/@").c_str(), 0600), 0);
  for (const char* name : {"Value", ""}) {
    SCOPED_TRACE(name);
    std::uint32_t size = 0;
    EXPECT_EQ(hkcu_get_string("Software\\Key", name, nullptr, &size), RegistryStatus::not_found);
  }
}

// With DESKVIEW_REGISTRY_DIR unset, the root is HOME/.config/wemlo-registry. Once XDG_CONFIG_HOME
// is set, the root moves to XDG_CONFIG_HOME/wemlo-registry.
TEST(RegistryRoot, FallsBackToTheConfigFolder) {
  TempFolder home;
  ScopedEnv env;
  env.unset("DESKVIEW_REGISTRY_DIR");
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", home.path().string());
  ASSERT_TRUE(hkcu_set_string("K", "V", "x").has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".config/wemlo-registry/K/V"));
  env.set("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  ASSERT_TRUE(hkcu_set_string("K", "V", "x").has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "cfg/wemlo-registry/K/V"));
}

}  // namespace
}  // namespace deskview::os
