/*
 * Tests the loading of icons from the test program's own resources into RGBA images. It checks
 * that the reported metrics match the system's large-icon size, that colour without alpha takes
 * its transparency from the mask, that other sizes are produced on request, and that a missing
 * group fails with a message.
 */
#include "deskview/os/icon_resource.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>

namespace deskview::os {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

// Pixels are stored row by row with four bytes each, so (x, y) starts at (y * width + x) * 4. For
// example, (1, 8) in a 16-wide image starts at byte 528.
Rgba pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

TEST(Win32IconResource, MetricsAreTheSystemsLargeIconSize) {
  ASSERT_TRUE(executable_carries_icons());
  const auto metrics = system_icon_metrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ(*metrics, (std::pair{::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)}));
  EXPECT_GT(metrics->first, 0);
}

// The test program's icon 7 is 16 x 16, 24-bit: the top half red, the bottom half blue, the left
// column marked transparent by the mask only.
TEST(Win32IconResource, ColourWithoutAlphaTakesTransparencyFromTheMask) {
  const auto icon = load_own_icon(7, 16, 16);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  ASSERT_EQ(icon->width, 16u);
  ASSERT_EQ(icon->height, 16u);
  ASSERT_EQ(icon->rgba.size(), 16u * 16u * 4u);
  struct Case {
    std::uint32_t x, y;
    Rgba rgba;
  };
  // x is 1 to stay clear of the transparent column 0. Rows 0 to 7 are red and rows 8 to 15 are
  // blue, all fully opaque.
  const Case cases[] = {
      {1, 0, {0xff, 0x00, 0x00, 0xff}},  {15, 7, {0xff, 0x00, 0x00, 0xff}},
      {1, 8, {0x00, 0x00, 0xff, 0xff}},  {15, 15, {0x00, 0x00, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(pixel(*icon, c.x, c.y), c.rgba);
  }
  // Column 0 has alpha 0 in every row, taken from the mask alone.
  for (std::uint32_t y = 0; y < 16; ++y) EXPECT_EQ(pixel(*icon, 0, y)[3], 0) << y;
}

TEST(Win32IconResource, OtherSizesAreMadeByTheSystemAndMissingGroupsFail) {
  const auto larger = load_own_icon(7, 32, 32);
  ASSERT_TRUE(larger.has_value()) << larger.error();
  EXPECT_EQ(larger->width, 32u);
  EXPECT_EQ(larger->height, 32u);
  // Row 2 of the 32-pixel version still lies in the red top half.
  EXPECT_EQ(pixel(*larger, 16, 2), (Rgba{0xff, 0x00, 0x00, 0xff}));
  // This program carries no group 32512.
  const auto missing = load_own_icon(32512, 32, 32);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message.empty());
}

}  // namespace
}  // namespace deskview::os
