/*
 * Checks that message_box shows its text under its caption with an information icon, and returns
 * only once OK has been pressed. A helper thread acts as the user: it polls every 50 ms, up to 600
 * times, for a dialog-class window with the unique caption. It then reads the text control, looks
 * for an icon, and posts IDOK. The main thread blocks in message_box meanwhile.
 */
#include "deskview/os/dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "win32_test_support.h"

namespace deskview::os {
namespace {

// The dialog the system shows is found like a user would see it, read, and answered with OK.
TEST(Win32Dialog, MessageBoxShowsTheTextUnderItsCaptionUntilOk) {
  // Under Wine without DISPLAY, the box would close before the thread could find it.
  wchar_t display[256];
  if (testing::running_under_wine() && ::GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0)
    GTEST_SKIP() << "Wine without a display closes message boxes at once";

  const std::string text = "Не удалось определить папку AppData\nвторая строка";
  const std::wstring expected_text = L"Не удалось определить папку AppData\nвторая строка";
  // The unique part keeps FindWindowW from matching some other box. Being ASCII, it survives the
  // char-by-char copy into the narrow caption at the call below.
  const std::wstring unique = testing::unique_name(L"box-");  // ASCII only
  const std::wstring caption = L"Wemlo ✓ " + unique;
  std::wstring shown_text;
  bool had_icon = false;
  // answered is atomic because both threads touch it. shown_text and had_icon are read only after
  // join.
  std::atomic<bool> answered = false;
  std::thread user([&] {
    for (int i = 0; i < 600 && !answered; ++i) {
      if (HWND box = ::FindWindowW(L"#32770", caption.c_str())) {
        wchar_t buffer[512] = {};
        ::GetDlgItemTextW(box, 0xFFFF, buffer, 512);  // the text's own control
        shown_text = buffer;
        // The information icon: a static control showing an icon, wherever the template puts it.
        ::EnumChildWindows(
            box,
            [](HWND child, LPARAM found) -> BOOL {
              wchar_t kind[32] = {};
              ::GetClassNameW(child, kind, 32);
              const LONG_PTR style = ::GetWindowLongPtrW(child, GWL_STYLE);
              // SS_TYPEMASK isolates the static control's kind. STM_GETICON checks that an icon is
              // actually set.
              if (std::wstring_view(kind) == L"Static" && (style & SS_TYPEMASK) == SS_ICON &&
                  ::SendMessageW(child, STM_GETICON, 0, 0) != 0)
                *reinterpret_cast<bool*>(found) = true;
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&had_icon));
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        answered = true;
        return;
      }
      ::Sleep(50);
    }
  });
  message_box(text, "Wemlo ✓ " + std::string(unique.begin(), unique.end()));
  // Read as soon as message_box returns: false here means the box closed before the thread posted
  // OK.
  const bool returned_after_answer = answered;
  user.join();
  EXPECT_TRUE(returned_after_answer) << "the box closed before anyone answered it";
  EXPECT_EQ(shown_text, expected_text);
  EXPECT_TRUE(had_icon);
}

}  // namespace
}  // namespace deskview::os
