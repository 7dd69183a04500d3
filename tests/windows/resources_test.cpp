// The resources compiled into a program: its icon group, version block and manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "deskview/icon.h"
#include WEMLO_TEXTS_HEADER

namespace {

std::wstring wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// The icon the framework loads for windows, at each size the icon file holds: the system picks the
// image of that size from group 32512.
TEST(WindowsResources, IconGroup32512HoldsEverySize) {
  const HMODULE self = ::GetModuleHandleW(nullptr);
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    HANDLE icon = ::LoadImageW(self, MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, 0);
    ASSERT_NE(icon, nullptr) << ::GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(static_cast<HICON>(icon), &info));
    ASSERT_NE(info.hbmColor, nullptr) << "a colour icon, not a monochrome one";
    BITMAP bitmap{};
    ASSERT_NE(::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap), 0);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    EXPECT_EQ(bitmap.bmBitsPixel, 32);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(static_cast<HICON>(icon));
  }
  // The group has exactly the nine images of the icon file.
  HRSRC group = ::FindResourceW(self, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* header = static_cast<const WORD*>(::LockResource(::LoadResource(self, group)));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header[2], 9);
}

// The framework's default window icon is the group's image for the asked metrics, pixel for pixel
// the image of that size in the icon file; it needs no compiled-in copy of the file.
TEST(WindowsResources, DefaultWindowIconIsTheGroupsImageOfTheAskedSize) {
  std::ifstream in(WEMLO_ICON_FILE, std::ios::binary);
  ASSERT_TRUE(in) << WEMLO_ICON_FILE;
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    std::pair<int, int> metrics;
    int size;
  };
  const Case cases[] = {{{16, 16}, 16},    {{20, 20}, 20}, {{24, 24}, 24}, {{32, 32}, 32},
                        {{40, 40}, 40},    {{48, 48}, 48}, {{64, 64}, 64}, {{128, 128}, 128},
                        {{256, 256}, 256}, {{0, 0}, 32},   {{-1, -32}, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.metrics.first << "x" << c.metrics.second);
    const auto icon = deskview::default_window_icon(std::span<const std::uint8_t>(), c.metrics);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, static_cast<unsigned>(c.size));
    EXPECT_EQ(icon->height, static_cast<unsigned>(c.size));
    const auto expected = deskview::read_icon_image(file, c.size, c.size);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(icon->rgba, expected->rgba);
  }
}

TEST(WindowsResources, VersionBlockIsLanguageNeutralUnicode) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, block.data()));

  struct Translation {
    WORD language, code_page;
  };
  Translation* translation = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0);
  EXPECT_EQ(translation->code_page, 1200);

  const std::wstring version = wide(WEMLO_PROGRAM_VERSION);
  struct Case {
    const wchar_t* name;
    std::wstring value;
  };
  const Case cases[] = {{L"CompanyName", L"wemlo"},  {L"FileDescription", L"Wemlo"},
                        {L"FileVersion", version},   {L"ProductName", L"Wemlo"},
                        {L"ProductVersion", version}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.begin(), c.value.end()));
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + c.name;
    ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), c.value);
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::string text(WEMLO_PROGRAM_VERSION);
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, text);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// The manifest asks for the common controls of version 6, and the system gives the program them.
TEST(WindowsResources, ManifestAsksForCommonControlsSix) {
  const HMODULE self = ::GetModuleHandleW(nullptr);
  HRSRC found = ::FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(::LockResource(::LoadResource(self, found)));
  const std::string manifest(data, ::SizeofResource(self, found));
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos)
      << manifest;

  // The system binds comctl32 to the version 6 assembly of the side-by-side store for this
  // program (its own version number is not asked: Wine's copy of version 6 reports 5.81).
  const HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(controls, nullptr);
  wchar_t loaded[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(controls, loaded, MAX_PATH), 0u);
  std::wstring path = loaded;
  for (wchar_t& c : path) c = static_cast<wchar_t>(::towlower(c));
  EXPECT_NE(path.find(L"\\winsxs\\"), std::wstring::npos) << std::string(path.begin(), path.end());
  EXPECT_NE(path.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
      << std::string(path.begin(), path.end());
}

}  // namespace
