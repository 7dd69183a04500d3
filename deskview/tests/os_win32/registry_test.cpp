/*
 * Checks the HKEY_CURRENT_USER string access of the registry layer, each test inside its own
 * ScratchKey. hkcu_get_string follows a two-call pattern: with a null buffer it reports the size
 * in bytes including the terminator, and with a buffer it fills it; a buffer that is too small
 * gets more_data and the needed size. put writes raw values of any type straight through the Win32
 * API, so tests can plant data the layer itself would not write.
 */
#include "deskview/os/registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "win32_test_support.h"

namespace deskview::os {
namespace {

using testing::ScratchKey;

// Writes a value of any type straight through the registry API, as another program would.
void put(const ScratchKey& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
  HKEY handle = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.wide().c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  // The size is passed exactly as given in bytes, so callers decide whether the terminating zero
  // is stored.
  ASSERT_EQ(::RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  ::RegCloseKey(handle);
}

TEST(Win32Registry, TwoCallsGiveTheSizeThenTheTerminatedText) {
  ScratchKey key;
  ASSERT_TRUE(hkcu_set_string(key.text(), "DisplayName", "Wemlo Ж").has_value());
  // An empty name addresses the key's default value.
  ASSERT_TRUE(hkcu_set_string(key.text(), "", "C:\\Apps\\Wemlo").has_value());

  struct Case {
    const char* name;
    std::u16string text;
  };
  const Case cases[] = {{"DisplayName", u"Wemlo Ж"}, {"", u"C:\\Apps\\Wemlo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t size = 0;
    ASSERT_EQ(hkcu_get_string(key.text(), c.name, nullptr, &size), RegistryStatus::ok);
    // "Wemlo Ж" is 7 UTF-16 units; with the terminator that is 8 units, or 16 bytes.
    EXPECT_EQ(size, (c.text.size() + 1) * 2);
    // Filling with '#' makes a missing terminator or a unit that was never written show up.
    std::vector<char16_t> buffer(size / 2, u'#');
    ASSERT_EQ(hkcu_get_string(key.text(), c.name, buffer.data(), &size), RegistryStatus::ok);
    EXPECT_EQ(size, (c.text.size() + 1) * 2);
    EXPECT_EQ(std::u16string(buffer.data()), c.text);
    EXPECT_EQ(buffer.back(), u'\0');

    // One unit short of the size: the data stays out and the size needed comes back.
    std::uint32_t small = size - 2;
    // The vector holds size/2 units, a full copy's worth, while small declares one unit less.
    std::vector<char16_t> short_buffer(small / 2 + 1, u'#');
    EXPECT_EQ(hkcu_get_string(key.text(), c.name, short_buffer.data(), &small), RegistryStatus::more_data);
    EXPECT_EQ(small, size);
  }
}

TEST(Win32Registry, MissingKeysValuesAndOtherTypesAreNotFound) {
  ScratchKey key;
  const DWORD number = 7;
  // A DWORD, an expandable string and a multi-string are planted, so the reader must tell value
  // types apart.
  put(key, L"Number", REG_DWORD, &number, sizeof number);
  const wchar_t expand[] = L"%TEMP%";
  put(key, L"Expand", REG_EXPAND_SZ, expand, sizeof expand);
  const wchar_t multi[] = L"a\0b\0";
  put(key, L"Multi", REG_MULTI_SZ, multi, sizeof multi);

  struct Case {
    std::string subkey;
    std::string name;
  };
  // The cases are a missing value, a missing subkey, a DWORD, a multi-string, and a name with a
  // zero byte inside it.
  const Case cases[] = {
      {key.text(), "Missing"}, {key.text() + "\\Below", ""}, {key.text(), "Number"},
      {key.text(), "Multi"},   {key.text(), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subkey + " / " + c.name);
    std::uint32_t size = 0;
    EXPECT_EQ(hkcu_get_string(c.subkey, c.name, nullptr, &size), RegistryStatus::not_found);
  }

  // An expandable string passes as a string, with its variables expanded by the system.
  wchar_t expanded[MAX_PATH];
  // The expected text comes from this process's own environment.
  const DWORD length = ::ExpandEnvironmentStringsW(expand, expanded, MAX_PATH);
  ASSERT_GT(length, 1u);
  std::uint32_t size = 0;
  ASSERT_EQ(hkcu_get_string(key.text(), "Expand", nullptr, &size), RegistryStatus::ok);
  // One unit of room beyond the reported size, and size is then declared as the whole buffer in
  // bytes.
  std::vector<char16_t> buffer(size / 2 + 1);
  size = static_cast<std::uint32_t>(buffer.size() * 2);
  ASSERT_EQ(hkcu_get_string(key.text(), "Expand", buffer.data(), &size), RegistryStatus::ok);
  // char16_t and wchar_t are both 16-bit on Windows, so the buffer can be read as wide text.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(buffer.data())), std::wstring(expanded));
}

TEST(Win32Registry, DataWrittenWithoutItsTerminatorComesBackTerminated) {
  // Another program may store REG_SZ data without the closing zero; the read still ends with one.
  ScratchKey key;
  // Three units with no zero; sizeof bare is 6 bytes.
  const wchar_t bare[] = {L'a', L'b', L'c'};
  put(key, L"Bare", REG_SZ, bare, sizeof bare);
  std::uint32_t size = 0;
  ASSERT_EQ(hkcu_get_string(key.text(), "Bare", nullptr, &size), RegistryStatus::ok);
  std::vector<char16_t> buffer(size / 2 + 1, u'#');
  size = static_cast<std::uint32_t>(buffer.size() * 2);
  ASSERT_EQ(hkcu_get_string(key.text(), "Bare", buffer.data(), &size), RegistryStatus::ok);
  // 8 bytes is 3 units plus a terminator that the layer adds itself.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(buffer.data()), u"abc");
}

TEST(Win32Registry, LongValuesPassWhole) {
  ScratchKey key;
  // 40000 units plus the terminator make 40001 × 2 = 80002 bytes, checked on the next lines.
  const std::string text(40000, 'a');
  ASSERT_TRUE(hkcu_set_string(key.text(), "Long", text).has_value());
  std::uint32_t size = 0;
  ASSERT_EQ(hkcu_get_string(key.text(), "Long", nullptr, &size), RegistryStatus::ok);
  EXPECT_EQ(size, 80002u);
  // Exactly size/2 units, with no spare unit.
  std::vector<char16_t> buffer(size / 2);
  ASSERT_EQ(hkcu_get_string(key.text(), "Long", buffer.data(), &size), RegistryStatus::ok);
  EXPECT_EQ(std::u16string(buffer.data()), std::u16string(40000, u'a'));
}

}  // namespace
}  // namespace deskview::os
