#pragma once
// The X screen as a user sees it, for the whole-program tests: top-level windows as the window
// manager shows them, every window that appears on the screen from a moment on, and the colours
// of the screen's pixels. Kept apart from the tests: Xlib's macros clash with the test framework.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wemlo::e2e {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One application window on the screen.
struct ScreenWindow {
  unsigned long client = 0;
  ScreenRect outer;         // the window manager's frame, or the window itself without one
  ScreenRect inner;         // the application's own window
  bool viewable = false;
};

class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  explicit operator bool() const;

  // The application window titled exactly `title` that is on the screen, if there is one.
  std::optional<ScreenWindow> window_titled(const std::string& title);
  // The window as it is now (mapped or not).
  std::optional<ScreenWindow> window(unsigned long client);
  // The pixel's colour as 0xRRGGBB.
  std::optional<std::uint32_t> pixel(int x, int y);

  // Whether a compositing manager runs (what transparency needs).
  bool compositing();

  // From the call on, every top-level window that is mapped on the screen, with where it was
  // drawn and the title of the application window inside it.
  void start_recording();
  struct Appeared {
    ScreenRect outer;
    unsigned long client = 0;  // the application window inside
    std::string title;         // its title at that moment
  };
  std::vector<Appeared> appeared();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wemlo::e2e
