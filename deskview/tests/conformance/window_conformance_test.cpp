// What both backends promise a program about its windows, as tables run through the same test
// code on each: the settings a window is built with (frame, size limits, layer, taskbar entry,
// shown or hidden, centred) as the program reads them back and as the user sees the window, the
// window operations (hide and show at the same place, minimise, maximise, restore, in any order)
// and the mouse drags a page starts. On the real engine "what the user sees" is read from the X
// server and the window manager, never from the backend's own records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "../chromium/chromium_test_support.h"
#include "deskview/app.h"
#include "deskview/testing/chromium_control.h"
#include "deskview/testing/headless.h"
#include "deskview_window_conformance_assets.h"
#include "x_view.h"

using namespace deskview;
using conformance::Seen;

namespace {

constexpr PhysicalSize kScreen{1920, 1080};

// An image as _NET_WM_ICON carries it: width, height, then ARGB pixels.
std::vector<unsigned long> x_icon(const Image& image) {
  std::vector<unsigned long> out = {image.width, image.height};
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
    out.push_back((static_cast<unsigned long>(image.rgba[i + 3]) << 24) |
                  (static_cast<unsigned long>(image.rgba[i]) << 16) |
                  (static_cast<unsigned long>(image.rgba[i + 1]) << 8) | image.rgba[i + 2]);
  return out;
}

// The program's own window icon: a red square no page or engine would draw.
Image program_icon() {
  Image image;
  image.width = image.height = 16;
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {200, 30, 40, 255});
  return image;
}

class WindowDriver {
 public:
  virtual ~WindowDriver() = default;
  virtual std::string name() const = 0;
  virtual std::string unavailable() const = 0;
  virtual std::unique_ptr<Backend> make_backend(const std::string& test_name) = 0;
  virtual std::optional<Seen> seen(Window& window) = 0;
  // Holds the mouse button down inside the window, runs `start` (the page's request on that
  // press), moves the pointer by (dx, dy) and lets go; false where there is no pointer to play.
  virtual bool pointer_drag(Window& window, const std::function<void()>& start, int dx, int dy) = 0;
};

class HeadlessWindowDriver final : public WindowDriver {
 public:
  std::string name() const override { return "headless"; }
  std::string unavailable() const override { return {}; }
  std::unique_ptr<Backend> make_backend(const std::string&) override {
    auto [backend, driver] = make_headless_backend();
    Monitor m;
    m.name = "screen";
    m.size = kScreen;
    m.work_area = {{0, 0}, kScreen};
    driver.set_monitors({m}, 0);
    driver_.emplace(driver);
    return std::move(backend);
  }
  std::optional<Seen> seen(Window& window) override {
    auto w = driver_->window(window.label());
    if (!w) return std::nullopt;
    Seen s;
    s.on_screen = w->visible && !w->minimized;
    s.frame = w->decorated;
    s.above = w->settings.always_on_top;
    s.in_taskbar = !w->settings.skip_taskbar;
    s.outer = {w->position, w->outer};
    if (w->settings.icon) s.icon = x_icon(*w->settings.icon);
    return s;
  }
  bool pointer_drag(Window&, const std::function<void()>& start, int, int) override {
    start();
    return false;
  }

 private:
  std::optional<HeadlessDriver> driver_;
};

class ChromiumWindowDriver final : public WindowDriver {
 public:
  std::string name() const override { return "chromium"; }
  std::string unavailable() const override {
    if (!chromium_test::have_chromium()) return "Chromium is not installed";
    if (!chromium_test::have_display() || !wm_.available()) return "needs a display with a window manager";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) return "xdotool is not installed";
    return {};
  }
  std::unique_ptr<Backend> make_backend(const std::string& test_name) override {
    auto [backend, control] = make_chromium_backend_with_control(chromium_test::engine_options("window-" + test_name));
    control_.emplace(control);
    return std::move(backend);
  }
  std::optional<Seen> seen(Window& window) override {
    auto id = x_window(window);
    if (!id) return std::nullopt;
    return view_.seen(*id);
  }
  bool pointer_drag(Window& window, const std::function<void()>& start, int dx, int dy) override {
    auto s = seen(window);
    if (!s) return false;
    int x = s->outer.position.x + 60, y = s->outer.position.y + 40;
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
    start();
    // In steps, as a hand moves: each step is a motion the drag follows.
    for (int step = 1; step <= 4; ++step)
      run("xdotool mousemove " + std::to_string(x + dx * step / 4) + " " + std::to_string(y + dy * step / 4) + " sleep 0.03");
    run("xdotool mouseup 1");
    return true;
  }

 private:
  // The window's X window as the program names it, checked to belong to the engine's process.
  std::optional<unsigned long> x_window(Window& window) {
    auto handle = window.native_handle();
    if (!handle || handle->rfind("x11:", 0) != 0) return std::nullopt;
    unsigned long id = std::strtoul(handle->c_str() + 4, nullptr, 10);
    auto pid = control_->browser_pid(window.label());
    if (!pid || view_.pid_of(id) != static_cast<unsigned long>(*pid)) return std::nullopt;
    return id;
  }
  static void run(const std::string& command) { std::system((command + " >/dev/null 2>&1").c_str()); }

  chromium_test::WindowManager wm_;
  conformance::XView view_;
  std::optional<ChromiumControl> control_;
};

std::unique_ptr<WindowDriver> make_driver(const std::string& name) {
  if (name == "chromium") return std::make_unique<ChromiumWindowDriver>();
  return std::make_unique<HeadlessWindowDriver>();
}

EmbeddedConfig config() {
  EmbeddedConfig c;
  c.product_name = "WindowConformance";
  c.version = "1.0.0";
  c.identifier = "org.deskview.window-conformance";
  c.assets = &deskview_window_conformance_assets();
  c.default_window_icon = program_icon();
  c.capabilities.manifests = framework_manifests(false, false);
  EXPECT_TRUE(build_grants(c.capabilities));
  return c;
}

// An application with one window built from `settings`, on the driver's backend.
class WindowApp {
 public:
  WindowApp(WindowDriver& driver, std::function<void(WindowBuilder&)> settings, const std::string& test,
            std::string page = "index.html") {
    AppBuilder builder;
    builder.setup([settings, page](App& app) -> Result<void> {
      WindowBuilder b(app, "main", page);
      b.use_https_scheme(true).inner_size(400, 300);
      settings(b);
      auto w = b.build();
      if (!w) return std::unexpected(w.error());
      return {};
    });
    builder.backend(driver.make_backend(test));
    auto built = builder.build(config());
    if (!built) {
      ADD_FAILURE() << built.error().display();
      return;
    }
    app_.emplace(std::move(*built));
    runner_ = std::thread([this] { app_->run_until_exit(); });
    chromium_test::wait_until([this] { return app_->get_window("main").has_value(); });
  }
  ~WindowApp() {
    if (app_) app_->exit(0);
    if (runner_.joinable()) runner_.join();
  }
  bool ok() const { return app_.has_value(); }
  Window window() { return *app_->get_window("main"); }

 private:
  std::optional<App> app_;
  std::thread runner_;
};

std::string test_name() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

template <class T>
T value(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return T{};
  }
  return *r;
}

// --- Window settings -------------------------------------------------------------------------

struct SettingsCase {
  const char* name;
  std::function<void(WindowBuilder&)> settings;
  // As the program reads the window back and as the user sees it once it is shown.
  bool visible_at_first, decorated, resizable, above, in_taskbar, centred;
};

const SettingsCase kSettingsCases[] = {
    {"Defaults", [](WindowBuilder&) {}, true, true, true, false, true, false},
    {"FramelessResizableCentred", [](WindowBuilder& b) { b.decorations(false).min_inner_size(300, 200).center(); },
     true, false, true, false, true, true},
    {"FramelessFixedTransparentCentred",
     [](WindowBuilder& b) { b.decorations(false).resizable(false).shadow(false).transparent(true).background_color({0, 0, 0, 0}).center(); },
     true, false, false, false, true, true},
    {"HiddenMenuAboveWithoutTaskbarEntry",
     [](WindowBuilder& b) {
       b.decorations(false).resizable(false).visible(false).focused(false).always_on_top(true).skip_taskbar(true)
           .transparent(true).background_color({0, 0, 0, 0});
     },
     false, false, false, true, false, false},
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class WindowSettingsTable : public ::testing::TestWithParam<std::tuple<std::string, SettingsCase>> {};

TEST_P(WindowSettingsTable, WindowIsWhatItsSettingsAsk) {
  auto driver = make_driver(std::get<0>(GetParam()));
  if (auto why = driver->unavailable(); !why.empty()) GTEST_SKIP() << why;
  const SettingsCase& row = std::get<1>(GetParam());
  WindowApp app(*driver, row.settings, test_name());
  ASSERT_TRUE(app.ok());
  Window w = app.window();

  EXPECT_EQ(value(w.is_visible()), row.visible_at_first);
  EXPECT_EQ(value(w.is_decorated()), row.decorated);
  EXPECT_EQ(value(w.is_resizable()), row.resizable);
  auto first = driver->seen(w);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->on_screen, row.visible_at_first);

  if (!row.visible_at_first) {
    ASSERT_TRUE(w.show().has_value());
  }
  auto s = driver->seen(w);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->on_screen);
  EXPECT_EQ(s->frame, row.decorated);
  EXPECT_EQ(s->above, row.above);
  EXPECT_EQ(s->in_taskbar, row.in_taskbar);
  // The program's outer rectangle is the one on the screen.
  EXPECT_EQ(value(w.outer_position()), s->outer.position);
  EXPECT_EQ(value(w.outer_size()), s->outer.size);
  if (!row.decorated) {
    EXPECT_EQ(s->outer.size, value(w.inner_size()));
  }
  if (row.centred) {
    EXPECT_EQ(s->outer.position.x, (static_cast<int>(kScreen.width) - static_cast<int>(s->outer.size.width)) / 2);
    EXPECT_EQ(s->outer.position.y, (static_cast<int>(kScreen.height) - static_cast<int>(s->outer.size.height)) / 2);
  }
  // A size the program sets holds whether or not the user may resize.
  ASSERT_TRUE(w.set_size(PhysicalSize{420, 330}).has_value());
  ASSERT_TRUE(chromium_test::wait_until([&] { return value(w.inner_size()) == PhysicalSize{420, 330}; }, 5000))
      << value(w.inner_size()).width << "x" << value(w.inner_size()).height;
  EXPECT_EQ(value(w.is_resizable()), row.resizable);
}

INSTANTIATE_TEST_SUITE_P(Backends, WindowSettingsTable,
                         ::testing::Combine(::testing::Values("headless", "chromium"), ::testing::ValuesIn(kSettingsCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// --- Window operations -----------------------------------------------------------------------

enum class Op { hide, show, minimize, unminimize, maximize, unmaximize };

struct OperationsCase {
  const char* name;
  std::vector<Op> ops;  // after the window has been moved to (200, 150)
  bool on_screen, visible, minimized, maximized;
  bool at_place;        // back at (200, 150), its size unchanged
  bool fills_screen;    // covers the work area
};

const OperationsCase kOperationsCases[] = {
    {"HiddenAndShownAtItsPlace", {Op::hide, Op::show}, true, true, false, false, true, false},
    {"HiddenStaysHidden", {Op::hide}, false, false, false, false, false, false},
    {"MinimisedHiddenRestoredShownAtItsPlace", {Op::minimize, Op::hide, Op::unminimize, Op::show}, true, true, false, false, true, false},
    {"MinimisedAndHiddenStaysMinimisedOffTheScreen", {Op::minimize, Op::hide}, false, false, true, false, false, false},
    {"MinimisedAndRestoredAtItsPlace", {Op::minimize, Op::unminimize}, true, true, false, false, true, false},
    {"MaximisedFillsTheWorkArea", {Op::maximize}, true, true, false, true, false, true},
    {"MaximisedAndRestoredAtItsPlace", {Op::maximize, Op::unmaximize}, true, true, false, false, true, false},
    {"HiddenWhileMaximisedComesBackMaximised", {Op::maximize, Op::hide, Op::show}, true, true, false, true, false, true},
    // "Restored if minimised", as the tray and a second launch bring the window up: a maximised
    // window stays maximised, from the taskbar, from hiding and when it was neither.
    {"MaximisedMinimisedAndRestoredStaysMaximised", {Op::maximize, Op::minimize, Op::unminimize},
     true, true, false, true, false, true},
    {"MaximisedAndRestoredIfMinimisedStaysMaximised", {Op::maximize, Op::unminimize, Op::show},
     true, true, false, true, false, true},
    {"MaximisedHiddenAndBroughtUpStaysMaximised", {Op::maximize, Op::hide, Op::unminimize, Op::show},
     true, true, false, true, false, true},
    {"MaximisedMinimisedHiddenAndBroughtUpStaysMaximised",
     {Op::maximize, Op::minimize, Op::hide, Op::unminimize, Op::show}, true, true, false, true, false, true},
    // Un-maximised after it was hidden and shown again, the window goes back to its own place and
    // size, as if it had never been hidden.
    {"MaximisedHiddenShownAndRestoredAtItsPlace", {Op::maximize, Op::hide, Op::show, Op::unmaximize},
     true, true, false, false, true, false},
};

void PrintTo(const OperationsCase& c, std::ostream* os) { *os << c.name; }

class WindowOperationsTable : public ::testing::TestWithParam<std::tuple<std::string, OperationsCase>> {};

TEST_P(WindowOperationsTable, OperationsLeaveTheWindowWhereTheUserExpectsIt) {
  auto driver = make_driver(std::get<0>(GetParam()));
  if (auto why = driver->unavailable(); !why.empty()) GTEST_SKIP() << why;
  const OperationsCase& row = std::get<1>(GetParam());
  WindowApp app(*driver, [](WindowBuilder& b) { b.decorations(false); }, test_name());
  ASSERT_TRUE(app.ok());
  Window w = app.window();
  const PhysicalPosition place{200, 150};
  ASSERT_TRUE(w.set_position(place).has_value());
  const PhysicalSize size = value(w.outer_size());
  for (Op op : row.ops) {
    Result<void> r;
    switch (op) {
      case Op::hide: r = w.hide(); break;
      case Op::show: r = w.show(); break;
      case Op::minimize: r = w.minimize(); break;
      case Op::unminimize: r = w.unminimize(); break;
      case Op::maximize: r = w.maximize(); break;
      case Op::unmaximize: r = w.unmaximize(); break;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Each operation answers once the window shows its result: no waiting here.
  EXPECT_EQ(value(w.is_visible()), row.visible);
  EXPECT_EQ(value(w.is_minimized()), row.minimized);
  EXPECT_EQ(value(w.is_maximized()), row.maximized);
  auto s = driver->seen(w);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->on_screen, row.on_screen);
  if (row.at_place) {
    EXPECT_EQ(s->outer.position, place) << s->outer.position.x << "," << s->outer.position.y;
    EXPECT_EQ(s->outer.size, size);
    EXPECT_EQ(value(w.outer_position()), place);
  }
  if (row.fills_screen) {
    EXPECT_EQ(s->outer, (PhysicalRect{{0, 0}, kScreen}));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, WindowOperationsTable,
                         ::testing::Combine(::testing::Values("headless", "chromium"), ::testing::ValuesIn(kOperationsCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// --- Window icon -----------------------------------------------------------------------------

struct IconCase {
  const char* name;
  const char* page;
};

const IconCase kIconCases[] = {
    {"PageWithoutAnIconKeepsTheProgramsIcon", "index.html"},  // the engine would show its globe
    {"PagesOwnFaviconDoesNotReplaceTheProgramsIcon", "favicon.html"},
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class WindowIconTable : public ::testing::TestWithParam<std::tuple<std::string, IconCase>> {};

TEST_P(WindowIconTable, WindowShowsTheProgramsIconWhateverThePageDeclares) {
  auto driver = make_driver(std::get<0>(GetParam()));
  if (auto why = driver->unavailable(); !why.empty()) GTEST_SKIP() << why;
  const IconCase& row = std::get<1>(GetParam());
  WindowApp app(*driver, [](WindowBuilder&) {}, test_name(), row.page);
  ASSERT_TRUE(app.ok());
  Window w = app.window();
  const std::vector<unsigned long> want = x_icon(program_icon());
  // The engine sets its own icon once the page and its favicon have loaded; give it the time to.
  chromium_test::wait_until([&] {
    auto s = driver->seen(w);
    return s && s->icon != want;
  }, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto s = driver->seen(w);
  ASSERT_TRUE(s.has_value());
  ASSERT_GE(s->icon.size(), 2u) << "the window carries no icon";
  EXPECT_EQ(s->icon[0], want[0]);
  EXPECT_EQ(s->icon[1], want[1]);
  EXPECT_TRUE(s->icon == want) << "the window shows another icon than the program's: " << s->icon.size() << " values, first pixel " << std::hex << s->icon[2];
}

INSTANTIATE_TEST_SUITE_P(Backends, WindowIconTable,
                         ::testing::Combine(::testing::Values("headless", "chromium"), ::testing::ValuesIn(kIconCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// --- Mouse drags -----------------------------------------------------------------------------

struct DragCase {
  const char* name;
  std::optional<ResizeDirection> direction;  // none: a move
  bool resizable;
  int dx, dy;
  // Where the window goes and how its size changes, given the pointer's travel.
  int move_x, move_y, grow_w, grow_h;
};

const DragCase kDragCases[] = {
    {"MoveFollowsThePointer", std::nullopt, true, 90, 70, 90, 70, 0, 0},
    {"ResizeEastWidens", ResizeDirection::East, true, 80, 50, 0, 0, 80, 0},
    {"ResizeSouthEastGrowsBothWays", ResizeDirection::SouthEast, true, 60, 40, 0, 0, 60, 40},
    {"ResizeNorthWestKeepsTheOppositeCorner", ResizeDirection::NorthWest, true, -50, -30, -50, -30, 50, 30},
    {"ResizeOfAFixedSizeWindowDoesNothing", ResizeDirection::SouthEast, false, 60, 40, 0, 0, 0, 0},
};

void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class WindowDragTable : public ::testing::TestWithParam<std::tuple<std::string, DragCase>> {};

TEST_P(WindowDragTable, DragsFromThePagesPressMoveOrResizeTheWindow) {
  auto driver = make_driver(std::get<0>(GetParam()));
  if (auto why = driver->unavailable(); !why.empty()) GTEST_SKIP() << why;
  const DragCase& row = std::get<1>(GetParam());
  WindowApp app(*driver, [&](WindowBuilder& b) { b.decorations(false).resizable(row.resizable); }, test_name());
  ASSERT_TRUE(app.ok());
  Window w = app.window();
  ASSERT_TRUE(w.set_position(PhysicalPosition{300, 200}).has_value());
  const PhysicalRect before{value(w.outer_position()), value(w.outer_size())};
  Result<void> started;
  bool played = driver->pointer_drag(w, [&] {
    started = row.direction ? w.start_resize_dragging(*row.direction) : w.start_dragging();
  }, row.dx, row.dy);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  if (!played) return;  // no pointer here: the request is all there is
  const PhysicalRect want{{before.position.x + row.move_x, before.position.y + row.move_y},
                          {before.size.width + row.grow_w, before.size.height + row.grow_h}};
  ASSERT_TRUE(chromium_test::wait_until([&] {
    auto s = driver->seen(w);
    return s && s->outer == want;
  }, 5000)) << "at " << driver->seen(w)->outer.position.x << "," << driver->seen(w)->outer.position.y << " "
            << driver->seen(w)->outer.size.width << "x" << driver->seen(w)->outer.size.height;
  // The drag ends with the button: the window no longer follows the pointer.
  std::system("xdotool mousemove_relative 40 40 >/dev/null 2>&1");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(driver->seen(w)->outer, want);
}

INSTANTIATE_TEST_SUITE_P(Backends, WindowDragTable,
                         ::testing::Combine(::testing::Values("headless", "chromium"), ::testing::ValuesIn(kDragCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
