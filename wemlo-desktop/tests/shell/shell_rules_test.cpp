// The arithmetic and text rules of the shell: tray-menu placement, the main window's first size,
// notification text cleaning, the report's helpers, the bridge script and the window icon.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "main/commands.h"
#include "main/generated_context.h"
#include "main/scripts.h"
#include "main/setup_app.h"
#include "tray_menu/tray_menu.h"

namespace wemlo::desktop {
namespace {

// Builds a monitor whose work area is the full monitor less a 40-pixel strip at the bottom, so the
// cases can tell the monitor's edge from the work area's edge.
deskview::Monitor monitor(int x, int y, unsigned w, unsigned h, double scale) {
  deskview::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = {{x, y}, {w, h - 40}};
  m.scale_factor = scale;
  return m;
}

// ---- Tray menu placement ----------------------------------------------------------------------

struct PlacementCase {
  const char* what;
  deskview::Monitor monitor;
  // x, y is the cursor point handed in; px, py and w, h are the expected top-left and size in
  // physical pixels.
  double x, y;
  int px, py;
  unsigned w, h;
};

TEST(TrayMenuPlacementTest, Table) {
  // The table expects a 236 by 112 menu at scale 1, placed with its left edge at x - 7 and its
  // bottom at y + 7 (middle: 960 - 7 = 953, 540 - 112 + 7 = 435). If the right edge would pass the
  // monitor, it flips to end at x + 7 (1692 - 7 + 236 = 1921 > 1920, so 1692 - 236 + 7 = 1463). If
  // the top would pass, it opens below at y - 7 (50 gives 43). The last clamp is to the monitor,
  // not the work area: y = 1079 gives 1080 - 112 = 968.
  const PlacementCase cases[] = {
      // Middle of the screen: above the cursor, to its right, 7 px overlap each way.
      {"middle", monitor(0, 0, 1920, 1080, 1.0), 960, 540, 953, 435, 236, 112},
      {"bottom-right corner", monitor(0, 0, 1920, 1080, 1.0), 1900, 1060, 1671, 955, 236, 112},
      {"top-left corner", monitor(0, 0, 1920, 1080, 1.0), 3, 2, 0, 0, 236, 112},
      {"top-left, inside", monitor(0, 0, 1920, 1080, 1.0), 50, 50, 43, 43, 236, 112},
      {"exact right fit", monitor(0, 0, 1920, 1080, 1.0), 1691, 540, 1684, 435, 236, 112},
      {"one past right fit", monitor(0, 0, 1920, 1080, 1.0), 1692, 540, 1463, 435, 236, 112},
      {"over the taskbar", monitor(0, 0, 1920, 1080, 1.0), 1000, 1079, 993, 968, 236, 112},
      {"scale 1.5 top-left", monitor(0, 0, 2880, 1620, 1.5), 100, 50, 90, 40, 354, 168},
      {"scale 1.5 bottom-right", monitor(0, 0, 2880, 1620, 1.5), 2870, 1610, 2526, 1452, 354, 168},
      {"scale 1.25 middle", monitor(0, 0, 2400, 1350, 1.25), 1200, 675, 1191, 544, 295, 140},
      // A monitor left of and above the primary one.
      {"negative middle", monitor(-1920, -1080, 1920, 1080, 1.0), -960, -540, -967, -645, 236, 112},
      {"negative top-left", monitor(-1920, -1080, 1920, 1080, 1.0), -1915, -1075, -1920, -1080, 236, 112},
      {"negative bottom-right", monitor(-1920, -1080, 1920, 1080, 1.0), -10, -5, -239, -112, 236, 112},
      // A monitor smaller than the menu keeps it at its top-left corner.
      {"tiny monitor", monitor(100, 100, 200, 100, 1.0), 150, 150, 100, 100, 236, 112},
  };
  for (const auto& c : cases) {
    const TrayMenuPlacement p = tray_menu_placement(c.monitor, c.x, c.y);
    EXPECT_EQ(p.position, (deskview::PhysicalPosition{c.px, c.py})) << c.what;
    EXPECT_EQ(p.size, (deskview::PhysicalSize{c.w, c.h})) << c.what;
  }
}

// Size and the 7-pixel overlap both scale. Here m = 7 * 1.125, so x = 1000 - 7.875 and y = 1000 -
// 126 + 7.875, and each half rounds away from zero.
TEST(TrayMenuPlacementTest, HalvesRoundAwayFromZeroAndExtremesSaturate) {
  // 236 * 1.125 = 265.5 -> 266, 112 * 1.125 = 126; m = 7.875.
  const auto p = tray_menu_placement(monitor(0, 0, 4000, 4000, 1.125), 1000, 1000);
  EXPECT_EQ(p.size, (deskview::PhysicalSize{266, 126}));
  EXPECT_EQ(p.position, (deskview::PhysicalPosition{992, 882}));  // from 992.125 and 881.875

  // A NaN cursor ends at the monitor's origin, a huge scale saturates the width at the largest
  // 32-bit value, and a negative scale gives an empty size.
  const auto nan = tray_menu_placement(monitor(0, 0, 1920, 1080, 1.0), std::nan(""), std::nan(""));
  EXPECT_EQ(nan.position, (deskview::PhysicalPosition{0, 0}));
  const auto huge = tray_menu_placement(monitor(0, 0, 1920, 1080, 1e12), 10, 10);
  EXPECT_EQ(huge.size.width, std::numeric_limits<std::uint32_t>::max());
  const auto negative = tray_menu_placement(monitor(0, 0, 1920, 1080, -1.0), 10, 10);
  EXPECT_EQ(negative.size, (deskview::PhysicalSize{0, 0}));
}

// ---- Main window size -------------------------------------------------------------------------

TEST(InitialMainWindowSizeTest, Examples) {
  // A monitor with only a work area at the origin and a scale, which is all the size rule is
  // expected to read.
  auto work_area = [](unsigned w, unsigned h, double scale) {
    deskview::Monitor m;
    m.work_area = {{0, 0}, {w, h}};
    m.scale_factor = scale;
    return std::optional<deskview::Monitor>(m);
  };
  struct Case {
    std::optional<deskview::Monitor> monitor;
    double width, height;
  };
  // Each side is the logical work area less 48, kept between 360 and 1280 wide and 480 and 850
  // tall. For 800 by 500 that gives 752 and max(452, 480) = 480. Scales that are zero, negative,
  // NaN or infinite are expected to act as 1.
  const Case cases[] = {
      {work_area(1920, 1040, 1.0), 1280, 850},
      {work_area(1920, 1040, 1.5), 1232, 1040 / 1.5 - 48},
      {work_area(1366, 728, 1.0), 1280, 680},
      {work_area(800, 500, 1.0), 752, 480},
      {work_area(300, 300, 1.0), 360, 480},
      {work_area(1366, 728, 0.0), 1280, 680},
      {work_area(1366, 728, -2.0), 1280, 680},
      {work_area(1366, 728, std::nan("")), 1280, 680},
      {work_area(1366, 728, std::numeric_limits<double>::infinity()), 1280, 680},
  };
  for (const auto& c : cases) {
    auto size = initial_main_window_size(c.monitor);
    ASSERT_TRUE(size);
    EXPECT_DOUBLE_EQ(size->width, c.width);
    EXPECT_DOUBLE_EQ(size->height, c.height);
  }
  // Without a monitor there is no size at all, not a default one.
  EXPECT_FALSE(initial_main_window_size(std::nullopt));
}

// ---- Notification texts -----------------------------------------------------------------------

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NotificationTextTest, TitleDropsControlsThenKeepsAHundred) {
  // Title cleaning removes C0, DEL and C1 controls, tab and NUL included, before cutting to 100
  // characters. So 30 controls plus 90 letters keep all 90 letters, and multi-byte characters
  // count once each.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 150), repeat("a", 100)},
      {repeat("\x01", 30) + repeat("b", 90), repeat("b", 90)},
      {repeat("\t", 30) + repeat("c", 120), repeat("c", 100)},
      {"Hi\r\nthere\x7f!", "Hithere!"},
      {"x\u0085y\u009fz\u00a0", "xyz\u00a0"},  // C1 controls go, no-break space stays
      {repeat("ж", 150), repeat("ж", 100)},     // counted as characters, not bytes
      {repeat("😀", 101), repeat("😀", 100)},
      {std::string("a\0b", 3), "ab"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_notification_title(in), out) << in;
}

TEST(NotificationTextTest, BodyKeepsTwoHundredFortyWithControlsAsSpaces) {
  // The body turns each control into a space instead of dropping it, so 250 newlines become 240
  // spaces after the cut.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("a", 300), repeat("a", 240)},
      {"line one\nline two", "line one line two"},
      {"tab\there\x1f\u0080", "tab here  "},
      {repeat("\n", 250), repeat(" ", 240)},
      {repeat("я", 300), repeat("я", 240)},
      {repeat("😀", 241), repeat("😀", 240)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_notification_body(in), out) << in;
}

TEST(NotificationTextTest, BlankMeansUnicodeWhiteSpaceOnly) {
  // Blank means only Unicode white space, next-line included; the zero-width space and the soft
  // hyphen count as text.
  for (const char* blank : {"", " ", "   \t\n", "\u00a0\u2003\u3000\u2028", "\u0085"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  for (const char* text : {"a", " . ", "\u200b", "\u00ad"}) EXPECT_FALSE(is_blank(text)) << text;
}

// ---- Report helpers ---------------------------------------------------------------------------

TEST(WindowReportTest, FitsWorkAreaEdges) {
  // A window fits when both edges lie within the area, and touching an edge still counts.
  const deskview::PhysicalRect area{{0, 0}, {1920, 1040}};
  EXPECT_TRUE(fits_work_area({0, 0}, {1920, 1040}, area));
  EXPECT_FALSE(fits_work_area({1, 0}, {1920, 1040}, area));
  EXPECT_FALSE(fits_work_area({0, 1}, {1920, 1040}, area));
  EXPECT_FALSE(fits_work_area({-1, 0}, {100, 100}, area));
  EXPECT_TRUE(fits_work_area({100, 100}, {200, 200}, area));
  const deskview::PhysicalRect left{{-1920, -200}, {1920, 1080}};
  EXPECT_TRUE(fits_work_area({-1920, -200}, {1920, 1080}, left));
  EXPECT_FALSE(fits_work_area({-1919, -200}, {1920, 1080}, left));
  // Sums that would overflow 32 bits.
  const deskview::PhysicalRect far{{std::numeric_limits<std::int32_t>::max() - 10, 0}, {4'000'000'000u, 100}};
  // The right edge here is (max - 10) + 4e9, past 32 bits. A window ending exactly there fits, and
  // one pixel wider does not, so the sums must be done in a wider type.
  EXPECT_TRUE(fits_work_area({std::numeric_limits<std::int32_t>::max() - 5, 0}, {4'000'000'000u - 5, 10}, far));
  EXPECT_FALSE(fits_work_area({std::numeric_limits<std::int32_t>::max() - 5, 0}, {4'000'000'000u - 4, 10}, far));
  // A left edge at the lowest 32-bit value lies left of the area, so it fails.
  EXPECT_FALSE(fits_work_area({std::numeric_limits<std::int32_t>::min(), 0}, {10, 10}, far));
}

// Uptime drops the part below a millisecond. The 400-day case is 34,560,000,000 ms, so the result
// must hold more than 32 bits.
TEST(WindowReportTest, UptimeInWholeMillisecondsRoundedDown) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  EXPECT_EQ(uptime_ms(t0, t0), 0u);
  EXPECT_EQ(uptime_ms(t0, t0 + nanoseconds(999'999)), 0u);
  EXPECT_EQ(uptime_ms(t0, t0 + nanoseconds(1'000'000)), 1u);
  EXPECT_EQ(uptime_ms(t0, t0 + seconds(3) + nanoseconds(1'999'999)), 3001u);
  EXPECT_EQ(uptime_ms(t0, t0 + hours(24 * 400)), 34'560'000'000u);
}

TEST(WindowActionTest, ResizeDirectionsAreExact) {
  EXPECT_EQ(strip_resize_prefix("resize:NorthWest"), "NorthWest");
  EXPECT_EQ(strip_resize_prefix("resize:"), "");
  EXPECT_EQ(parse_resize_direction("NorthWest"), deskview::ResizeDirection::NorthWest);
  EXPECT_EQ(parse_resize_direction("East"), deskview::ResizeDirection::East);
  EXPECT_EQ(parse_resize_direction("SouthWest"), deskview::ResizeDirection::SouthWest);
  // Directions match exact, case-sensitive names with nothing around them; the parser does not
  // strip the "resize:" prefix itself.
  for (const char* bad : {"", "northwest", "NORTH", "North ", "Up", "resize:North"}) {
    EXPECT_FALSE(parse_resize_direction(bad)) << bad;
  }
}

// ---- Scripts ----------------------------------------------------------------------------------

TEST(ScriptsTest, BridgeGetsTheVersionAsAJsonString) {
  const std::string_view source = desktop_bridge_template();
  // The check only runs when the template holds the placeholder.
  if (source.find(kVersionPlaceholder) == std::string_view::npos) {
    GTEST_SKIP() << "the bridge script is not in the tree yet";
  }
  const std::string script = desktop_bridge_script("0.1.7");
  EXPECT_EQ(script.find(kVersionPlaceholder), std::string::npos);
  EXPECT_NE(script.find("(\"0.1.7\")"), std::string::npos);
  // The placeholder is replaced by the quoted version, which is 5 characters plus 2 quotes.
  EXPECT_EQ(script.size(), source.size() - kVersionPlaceholder.size() + 7);

  const std::string odd = desktop_bridge_script("1.0.0-\"x\"\\</script>");
  // Quotes and backslashes in the version are escaped as in JSON, and the closing script tag is
  // left as written.
  EXPECT_NE(odd.find(R"("1.0.0-\"x\"\\</script>")"), std::string::npos);
}

TEST(ScriptsTest, TitleBarIsCompiledInUnchanged) {
  // Read in binary so the compiled-in text must match the file byte for byte, line endings
  // included.
  std::ifstream in(std::string(WEMLO_SOURCE_DIR) + "/wemlo-desktop/src/main/titlebar.js", std::ios::binary);
  if (!in) GTEST_SKIP() << "the title-bar script is not in the tree yet";
  const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(titlebar_script(), on_disk);
}

// ---- Window icon ------------------------------------------------------------------------------

TEST(WindowIconTest, ShippedIconHoldsNineSizesWithAlpha) {
  // Every listed size must be stored at exactly its own width and height.
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    auto image = load_default_window_icon({size, size});
    ASSERT_TRUE(image) << size;
    ASSERT_EQ(image->width, static_cast<unsigned>(size));
    ASSERT_EQ(image->height, static_cast<unsigned>(size));
    // Corners are transparent (rounded square), the middle column near the top is the violet
    // background in RGBA order.
    EXPECT_EQ(image->rgba[3], 0) << size;
    // The probed pixel is at row size / 8 and column size / 2, four bytes per pixel. For size 16
    // that is (2 * 16 + 8) * 4 = 160.
    const std::size_t at = (static_cast<std::size_t>(size / 8) * size + size / 2) * 4;
    EXPECT_EQ(image->rgba[at + 0], 0x70) << size;
    EXPECT_EQ(image->rgba[at + 1], 0x67) << size;
    EXPECT_EQ(image->rgba[at + 2], 0xFF) << size;
    EXPECT_EQ(image->rgba[at + 3], 0xFF) << size;
  }
  // Metrics that are not positive load the 32-pixel image; a size between the stored ones is
  // made from the next larger image.
  auto fallback = load_default_window_icon({0, -1});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->rgba, load_default_window_icon({32, 32})->rgba);
  auto scaled = load_default_window_icon({36, 36});
  ASSERT_TRUE(scaled);
  // Only the byte count is checked for the scaled image: 36 * 36 * 4 = 5184.
  EXPECT_EQ(scaled->rgba.size(), 36u * 36u * 4u);
}

}  // namespace
}  // namespace wemlo::desktop
