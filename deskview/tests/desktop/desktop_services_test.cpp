// The desktop services against the real desktop: notifications shown by dunst on a private
// session bus, tray icons docked in trayer's system tray on a private X display and clicked there
// with real pointer events, StatusNotifierItems read and clicked over the bus as a tray would.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop_peers.h"
#include "desktop_services.h"
#include "x_display_loss.h"

namespace deskview::testing {
namespace {

using desktop::DesktopServices;
using desktop::TrayHome;
using nlohmann::json;
using namespace std::chrono_literals;

// What the services told the program.
class RecordingSink : public EventSink {
 public:
  void window_event(const std::string&, WindowEvent) override {}
  void close_requested(const std::string&, std::function<void(bool)>) override {}
  void invoke(const std::string&, const std::string&, std::string, nlohmann::json,
              std::function<void(bool, nlohmann::json)>) override {}
  void resource_request(const std::string&, EngineRequest,
                        std::function<void(std::optional<WebResourceResponse>)>) override {}
  bool intercepts(const std::string&, const std::string&) const override { return false; }
  bool allows_navigation(const std::string&, const std::string&) override { return true; }
  void navigation(const std::string&, const std::string&, std::function<void(bool)>) override {}
  void new_window(const std::string&, const std::string&, const std::string&) override {}
  void permission(const std::string&, PermissionKind, std::function<void(PermissionAnswer)>) override {}
  void engine_lost(std::vector<std::string>) override {}
  void window_lost(const std::string&, Error) override {}

  void tray_event(const TrayIconEvent& event) override {
    std::lock_guard lock(mutex_);
    tray_.push_back(event);
  }
  void menu_event(const std::string& tray_id, const MenuEvent& event) override {
    std::lock_guard lock(mutex_);
    menu_.emplace_back(tray_id, event.id);
  }

  std::vector<TrayIconEvent> clicks() const {
    std::lock_guard lock(mutex_);
    std::vector<TrayIconEvent> out;
    for (const auto& e : tray_)
      if (e.kind == TrayIconEvent::Kind::click) out.push_back(e);
    return out;
  }
  std::vector<TrayIconEvent> of_kind(TrayIconEvent::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<TrayIconEvent> out;
    for (const auto& e : tray_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> menu_choices() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    tray_.clear();
    menu_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TrayIconEvent> tray_;
  std::vector<std::pair<std::string, std::string>> menu_;
};

Image solid_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t side = 32) {
  Image image;
  image.width = image.height = side;
  for (std::uint32_t i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  return image;
}

TraySettings tray_settings(const std::string& id, std::optional<Menu> menu = std::nullopt) {
  TraySettings settings;
  settings.id = id;
  settings.icon = solid_icon(0xe0, 0x20, 0x30);
  settings.tooltip = "Sample " + id;
  settings.menu = std::move(menu);
  settings.menu_on_left_click = false;
  return settings;
}

Menu native_menu() {
  return Menu{{MenuItem{"show", "Показать окно", true, {}}, MenuItem{"exit", "Выход", true, {}}}};
}

using Rect = ScreenRect;

// The colour of one pixel of the screen, as the X server shows it, "#RRGGBB".
std::string screen_pixel(int x, int y) {
  auto out = command_output("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                            " -depth 8 txt:-");
  if (!out) return "?";
  // "# ImageMagick pixel enumeration: ..." then "0,0: (r,g,b)  #RRGGBB  srgb(...)".
  auto at = out->find("  #");
  return at == std::string::npos ? "?" : out->substr(at + 2, 7);
}

void click_at(int x, int y, int button) {
  ASSERT_TRUE(command_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                             std::to_string(button)));
}

bool peers_installed() {
  for (const char* p : {"Xvfb", "dbus-daemon", "dunst", "dunstctl", "trayer", "xdotool", "xwininfo", "import", "busctl"})
    if (!have_program(p)) return false;
  return true;
}

class DesktopServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (peers_installed()) display_ = new PrivateDisplay();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "the desktop peers are not installed (scripts/setup)";
    setenv("DISPLAY", display_->name().c_str(), 1);
    bus_.emplace();
  }
  void TearDown() override {
    services_.reset();
    bus_.reset();
  }

  DesktopServices& services() {
    if (!services_) services_.emplace(sink_, 5s);
    return *services_;
  }

  static PrivateDisplay* display_;
  RecordingSink sink_;
  std::optional<PrivateBus> bus_;
  std::optional<DesktopServices> services_;
};

PrivateDisplay* DesktopServicesTest::display_ = nullptr;

// Both kinds of service: one that shows bodies as they are, one that reads markup in them.
class NotificationServiceTest : public DesktopServicesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NotificationServiceTest, NotificationsReachTheServiceWithTheirExactTextNameAndIcon) {
  Dunst dunst(*bus_, GetParam());
  services().set_identity("Sample", solid_icon(0, 0x80, 0xff));
  const bool markup = std::string(GetParam()) == "full";
  struct Case {
    std::string title, body;
    std::string markup_body;  // the same body written as markup, for a service that reads it
  };
  const std::vector<Case> cases = {
      {"Новое сообщение", "Анна: привет", "Анна: привет"},
      {"  spaced  ", "  kept as sent  ", "  kept as sent  "},
      // Text that a markup-reading service would otherwise take for tags and entities.
      {"Tom & Jerry <3", "a <b>bold</b> claim &amp; 1 < 2 > 0",
       "a &lt;b&gt;bold&lt;/b&gt; claim &amp;amp; 1 &lt; 2 &gt; 0"},
      {"Tags", "<i>kept</i> &amp; <b>as typed</b>", "&lt;i&gt;kept&lt;/i&gt; &amp;amp; &lt;b&gt;as typed&lt;/b&gt;"},
      {"emoji 🙂", "line one line two", "line one line two"},
  };
  for (const auto& c : cases) {
    auto shown = services().show_notification(c.title, c.body);
    EXPECT_TRUE(shown) << c.title << ": " << (shown ? "" : shown.error().display());
  }
  // dunst keeps what it was sent; a markup-reading dunst shows that markup as the text typed.
  std::vector<std::array<std::string, 3>> history;
  ASSERT_TRUE(wait_until([&] { return (history = Dunst::history()).size() == cases.size(); }))
      << "dunst holds " << history.size() << " notifications";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(history[i][0], "Sample");
    EXPECT_EQ(history[i][1], cases[i].title);
    EXPECT_EQ(history[i][2], markup ? cases[i].markup_body : cases[i].body);
  }
}

INSTANTIATE_TEST_SUITE_P(Markup, NotificationServiceTest, ::testing::Values("no", "full"));

TEST_F(DesktopServicesTest, WithoutANotificationServiceTheCallAnswersWhy) {
  services().set_identity("Sample", std::nullopt);
  auto shown = services().show_notification("title", "body");
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().display().starts_with("The notification could not be shown: ")) << shown.error().display();
  EXPECT_NE(shown.error().display().find("org.freedesktop.Notifications"), std::string::npos) << shown.error().display();

  // The service arriving later is found without a new start.
  Dunst dunst(*bus_);
  EXPECT_TRUE(services().show_notification("title", "body"));

  // No bus at all.
  dunst.stop();
  bus_.reset();
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/deskview-bus", 1);
  DesktopServices busless(sink_, 5s);
  auto without_bus = busless.show_notification("title", "body");
  ASSERT_FALSE(without_bus);
  EXPECT_EQ(without_bus.error().display(),
            "The notification could not be shown: no session bus: " + std::string(std::strerror(ENOENT)));
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(DesktopServicesTest, IconShowsInTheSystemTrayAndReportsRealClicksWhereTheyHappen) {
  Trayer trayer;
  ASSERT_EQ(services().add_tray(tray_settings("sample")), TrayHome::system_tray);
  std::string window;
  auto icon = shown_window("sample", &window);
  ASSERT_TRUE(icon) << "the icon never showed in the tray";
  EXPECT_GE(icon->y, 800 - 32) << "trayer sits along the bottom edge";
  // The tray shows our pixels at the icon's place.
  EXPECT_TRUE(wait_until([&] { return screen_pixel(icon->cx(), icon->cy()) == "#E02030"; }))
      << screen_pixel(icon->cx(), icon->cy());

  struct Case {
    int button;
    TrayIconEvent::Button expected;
    int dx, dy;
  };
  for (const Case& c : {Case{1, TrayIconEvent::Button::left, 0, 0}, Case{3, TrayIconEvent::Button::right, -3, 2},
                        Case{2, TrayIconEvent::Button::middle, 4, -4}}) {
    sink_.clear();
    const int x = icon->cx() + c.dx, y = icon->cy() + c.dy;
    click_at(x, y, c.button);
    ASSERT_TRUE(wait_until([&] { return sink_.clicks().size() == 2; })) << "button " << c.button;
    auto clicks = sink_.clicks();
    EXPECT_EQ(clicks[0].state, TrayIconEvent::ButtonState::down);
    EXPECT_EQ(clicks[1].state, TrayIconEvent::ButtonState::up);
    for (const auto& e : clicks) {
      EXPECT_EQ(e.button, c.expected) << "button " << c.button;
      EXPECT_EQ(e.id, "sample");
      EXPECT_EQ(e.position.x, x);
      EXPECT_EQ(e.position.y, y);
    }
  }
  // Two quick presses are a double click as well; two slow ones are not.
  sink_.clear();
  ASSERT_TRUE(command_output("xdotool click --repeat 2 --delay 600 1"));
  ASSERT_TRUE(wait_until([&] { return sink_.clicks().size() == 4; }));
  EXPECT_TRUE(sink_.of_kind(TrayIconEvent::Kind::double_click).empty());
  ASSERT_TRUE(command_output("xdotool click --repeat 2 --delay 60 1"));
  ASSERT_TRUE(wait_until([&] { return sink_.of_kind(TrayIconEvent::Kind::double_click).size() == 1; }));
  EXPECT_EQ(sink_.of_kind(TrayIconEvent::Kind::double_click)[0].button, TrayIconEvent::Button::left);

    // Without a native menu a right click opens nothing of ours.
  EXPECT_TRUE(windows_of_class("menu").empty());

  // Resting the pointer on the icon shows its tooltip.
  ASSERT_TRUE(command_output("xdotool mousemove 10 10 mousemove " + std::to_string(icon->cx()) + " " +
                             std::to_string(icon->cy())));
  std::string tip;
  ASSERT_TRUE(shown_window("tooltip", &tip)) << "no tooltip";
  EXPECT_EQ(command_output("xdotool getwindowname " + tip), "Sample sample\n");
  ASSERT_TRUE(command_output("xdotool mousemove 10 10"));
  EXPECT_TRUE(wait_until([] { return windows_of_class("tooltip").empty(); }));

  // The icon leaves the tray with the services.
  services_.reset();
  EXPECT_TRUE(wait_until([] { return windows_of_class("sample").empty(); }));
}

TEST_F(DesktopServicesTest, NativeMenuOpensAtTheRightClickAndReportsTheChoice) {
  Trayer trayer;
  ASSERT_EQ(services().add_tray(tray_settings("sample", native_menu())), TrayHome::system_tray);
  auto icon = shown_window("sample");
  ASSERT_TRUE(icon);

  // A left click does not open the menu of an icon whose menu is not on the left button.
  click_at(icon->cx(), icon->cy(), 1);
  ASSERT_TRUE(wait_until([&] { return sink_.clicks().size() == 2; }));
  EXPECT_TRUE(windows_of_class("menu").empty());

  // Escape closes the menu without a choice.
  click_at(icon->cx(), icon->cy(), 3);
  ASSERT_TRUE(shown_window("menu"));
  ASSERT_TRUE(command_output("xdotool key Escape"));
  EXPECT_TRUE(wait_until([] { return windows_of_class("menu").empty(); }));

  // So does a press anywhere outside it.
  click_at(icon->cx(), icon->cy(), 3);
  ASSERT_TRUE(shown_window("menu"));
  click_at(100, 100, 1);
  EXPECT_TRUE(wait_until([] { return windows_of_class("menu").empty(); }));
  EXPECT_TRUE(sink_.menu_choices().empty());

  // At the bottom of the screen the menu opens above the click point; its rows are the items.
  click_at(icon->cx(), icon->cy(), 3);
  auto menu = shown_window("menu");
  ASSERT_TRUE(menu);
  EXPECT_LE(menu->y + menu->height, icon->cy() + 1);
  EXPECT_LE(menu->x, icon->cx());
  EXPECT_GE(menu->x + menu->width, icon->cx() - 2);
  const int row = (menu->height - 8) / 2;
  click_at(menu->x + menu->width / 2, menu->y + 4 + row + row / 2, 1);
  ASSERT_TRUE(wait_until([&] { return !sink_.menu_choices().empty(); }));
  EXPECT_EQ(sink_.menu_choices(), (std::vector<std::pair<std::string, std::string>>{{"sample", "exit"}}));
  EXPECT_TRUE(wait_until([] { return windows_of_class("menu").empty(); }));
}

// An icon made without a menu and given one later (its program's own menu window went away)
// opens it at the next right click, and a choice is that icon's menu event.
TEST_F(DesktopServicesTest, AMenuGivenLaterOpensAtTheNextRightClick) {
  Trayer trayer;
  ASSERT_EQ(services().add_tray(tray_settings("sample")), TrayHome::system_tray);
  auto icon = shown_window("sample");
  ASSERT_TRUE(icon);
  click_at(icon->cx(), icon->cy(), 3);
  ASSERT_TRUE(wait_until([&] { return sink_.clicks().size() == 2; }));
  EXPECT_TRUE(windows_of_class("menu").empty());

  services().set_tray_menu("sample", native_menu());
  click_at(icon->cx(), icon->cy(), 3);
  auto menu = shown_window("menu");
  ASSERT_TRUE(menu) << "the menu given later never opened";
  const int row = (menu->height - 8) / 2;
  click_at(menu->x + menu->width / 2, menu->y + 4 + row / 2, 1);
  ASSERT_TRUE(wait_until([&] { return !sink_.menu_choices().empty(); }));
  EXPECT_EQ(sink_.menu_choices(), (std::vector<std::pair<std::string, std::string>>{{"sample", "show"}}));
}

TEST_F(DesktopServicesTest, IconWaitsForATrayThatStartsLater) {
  ASSERT_EQ(services().add_tray(tray_settings("late")), TrayHome::waiting);
  for (const auto& w : windows_of_class("late")) EXPECT_FALSE(viewable_geometry(w)) << "shown without a tray";
  Trayer trayer;
  auto icon = shown_window("late");
  ASSERT_TRUE(icon) << "the icon did not dock in the tray that started after it";
  EXPECT_TRUE(wait_until([&] { return screen_pixel(icon->cx(), icon->cy()) == "#E02030"; }));
  // And again in the next tray, when the first one quits.
  trayer.stop();
  Trayer second;
  EXPECT_TRUE(shown_window("late")) << "the icon did not move to the new tray";
}

// Which home an icon gets, from what the desktop offers.
TEST_F(DesktopServicesTest, TheIconGoesWhereTheDesktopShowsIt) {
  enum class Sni { none, without_host, with_host };
  struct Case {
    Sni watcher;
    bool tray;
    TrayHome expected;
    bool display = true;  // false: $DISPLAY names a display that cannot be opened
  };
  const Case cases[] = {
      {Sni::none, true, TrayHome::system_tray},         {Sni::with_host, true, TrayHome::session_bus},
      {Sni::without_host, true, TrayHome::system_tray}, {Sni::without_host, false, TrayHome::session_bus},
      {Sni::with_host, false, TrayHome::session_bus},   {Sni::none, false, TrayHome::waiting},
      {Sni::none, false, TrayHome::none, false},
  };
  for (const auto& c : cases) {
    bus_.emplace();
    std::optional<Watcher> watcher;
    if (c.watcher != Sni::none) watcher.emplace(*bus_, c.watcher == Sni::with_host);
    std::optional<Trayer> trayer;
    if (c.tray) trayer.emplace();
    if (!c.display) setenv("DISPLAY", ":59999", 1);
    EXPECT_EQ(services().add_tray(tray_settings("home")), c.expected)
        << "watcher " << static_cast<int>(c.watcher) << ", tray " << c.tray << ", display " << c.display;
    services_.reset();
    setenv("DISPLAY", display_->name().c_str(), 1);
  }
}

TEST_F(DesktopServicesTest, StatusNotifierItemCarriesTheIconAndTooltipAndTakesTheTraysClicks) {
  Watcher watcher(*bus_, true);
  ASSERT_EQ(services().add_tray(tray_settings("sample", native_menu())), TrayHome::session_bus);
  auto items = bus_->busctl(
      "--json=short get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.kde.StatusNotifierWatcher "
      "RegisteredStatusNotifierItems");
  ASSERT_TRUE(items);
  auto registered = json::parse(*items)["data"];
  ASSERT_EQ(registered.size(), 1u) << *items;
  const std::string item = registered[0];
  auto property = [&](const std::string& name) {
    auto out = bus_->busctl("--json=short get-property " + item + " /StatusNotifierItem org.kde.StatusNotifierItem " + name);
    return out ? json::parse(*out)["data"] : json();
  };
  EXPECT_EQ(property("Id"), "sample");
  EXPECT_EQ(property("Status"), "Active");
  EXPECT_EQ(property("ItemIsMenu"), false);
  EXPECT_EQ(property("ToolTip")[2], "Sample sample");
  json pixmaps = property("IconPixmap");
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0][0], 32);
  EXPECT_EQ(pixmaps[0][1], 32);
  ASSERT_EQ(pixmaps[0][2].size(), 32u * 32u * 4u);
  // ARGB in network byte order.
  EXPECT_EQ(pixmaps[0][2][0], 255);
  EXPECT_EQ(pixmaps[0][2][1], 0xe0);
  EXPECT_EQ(pixmaps[0][2][2], 0x20);
  EXPECT_EQ(pixmaps[0][2][3], 0x30);

  struct Case {
    std::string method;
    TrayIconEvent::Button expected;
    int x, y;
  };
  for (const Case& c : {Case{"Activate", TrayIconEvent::Button::left, 100, 200},
                        Case{"SecondaryActivate", TrayIconEvent::Button::middle, 5, 6},
                        Case{"ContextMenu", TrayIconEvent::Button::right, 300, 400}}) {
    sink_.clear();
    ASSERT_TRUE(bus_->busctl("call " + item + " /StatusNotifierItem org.kde.StatusNotifierItem " + c.method + " ii " +
                             std::to_string(c.x) + " " + std::to_string(c.y)))
        << c.method;
    ASSERT_TRUE(wait_until([&] { return sink_.clicks().size() == 2; })) << c.method;
    auto last = sink_.clicks().back();
    EXPECT_EQ(last.button, c.expected) << c.method;
    EXPECT_EQ(last.state, TrayIconEvent::ButtonState::up);
    EXPECT_EQ(last.position.x, c.x);
    EXPECT_EQ(last.position.y, c.y);
  }
  // The tray's context-menu request opened the native menu at its point.
  auto menu = shown_window("menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->x, 300);
  EXPECT_EQ(menu->y, 400);
  click_at(menu->x + 20, menu->y + 4 + 5, 1);
  ASSERT_TRUE(wait_until([&] { return !sink_.menu_choices().empty(); }));
  EXPECT_EQ(sink_.menu_choices().front(), (std::pair<std::string, std::string>{"sample", "show"}));

  // The item leaves the bus with the services, and the watcher forgets it.
  services_.reset();
  EXPECT_TRUE(wait_until([&] { return !bus_->has_name(item); }));
}

// A display that goes away under a connection used from several threads: the thread that met the
// loss is not the one that closes the connection, as when a window's owner ends after the engine
// lost its screen.
TEST(DisplayLossTest, ALostConnectionFailsAtOnceOnEveryThreadAndCloses) {
  if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup)";
  XInitThreads();
  PrivateDisplay screen;
  Display* display = XOpenDisplay(screen.name().c_str());
  ASSERT_NE(display, nullptr);
  std::promise<std::thread::id> told;
  desktop::on_display_lost(display, [&told] { told.set_value(std::this_thread::get_id()); });
  screen.end();
  // The thread that meets the loss lives on meanwhile: a new thread can be given an ended one's id.
  std::promise<void> checked;
  std::thread::id met;
  std::thread meeting([&, done = checked.get_future()] {
    met = std::this_thread::get_id();
    XSync(display, False);
    done.wait();
  });
  auto lost = told.get_future();
  ASSERT_EQ(lost.wait_for(5s), std::future_status::ready) << "the loss was not told";
  EXPECT_EQ(lost.get(), met);

  // On another thread, a call and the close end at once. Left behind if they do not: a thread
  // stuck in Xlib cannot be ended.
  auto ended = std::make_shared<std::promise<int>>();
  auto closed = ended->get_future();
  std::thread([display, ended] {
    const int synced = XSync(display, False);
    desktop::forget_display(display);
    XCloseDisplay(display);
    ended->set_value(synced);
  }).detach();
  const bool returned = closed.wait_for(10s) == std::future_status::ready;
  checked.set_value();
  meeting.join();
  EXPECT_TRUE(returned) << "a call on the lost connection never returned";
}

}  // namespace
}  // namespace deskview::testing
