// Icon group files: which image the metrics choose, how its pixels come out, and the files that
// cannot be read.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "deskview/icon.h"
#include "deskview/os/icon_resource.h"

namespace deskview {
namespace {

using Bgra = std::array<std::uint8_t, 4>;

// One BMP-form icon image: `bgra_top_first` pixels (size x size), the AND mask marking the
// `transparent` ones, colour stored at `bit_count` bits.
struct IcoImage {
  int size;
  std::vector<Bgra> bgra_top_first;
  std::vector<bool> transparent;
  int bit_count = 32;
};

IcoImage solid(int size, Bgra colour, int bit_count = 32) {
  return {size, std::vector<Bgra>(size * size, colour), std::vector<bool>(size * size, false), bit_count};
}

void put16(std::vector<std::uint8_t>& v, unsigned x) {
  v.push_back(x & 0xff);
  v.push_back((x >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& v, unsigned x) {
  put16(v, x & 0xffff);
  put16(v, x >> 16);
}

std::vector<std::uint8_t> bmp_of(const IcoImage& img) {
  const int n = img.size;
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, n);
  put32(out, n * 2);
  put16(out, 1);
  put16(out, img.bit_count);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (int row = n - 1; row >= 0; --row) {  // bottom row first
    for (int x = 0; x < n; ++x) {
      const Bgra& px = img.bgra_top_first[row * n + x];
      out.insert(out.end(), px.begin(), px.begin() + img.bit_count / 8);
    }
    while ((out.size() - 40) % 4) out.push_back(0);
  }
  const int stride = (n + 31) / 32 * 4;
  for (int row = n - 1; row >= 0; --row) {
    std::vector<std::uint8_t> line(stride, 0);
    for (int x = 0; x < n; ++x)
      if (img.transparent[row * n + x]) line[x / 8] |= 0x80 >> (x % 8);
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

std::vector<std::uint8_t> make_ico(const std::vector<IcoImage>& images) {
  std::vector<std::uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, images.size());
  std::vector<std::vector<std::uint8_t>> bodies;
  std::size_t offset = 6 + 16 * images.size();
  for (const IcoImage& img : images) {
    bodies.push_back(bmp_of(img));
    ico.push_back(img.size == 256 ? 0 : img.size);
    ico.push_back(img.size == 256 ? 0 : img.size);
    ico.push_back(0);
    ico.push_back(0);
    put16(ico, 1);
    put16(ico, img.bit_count);
    put32(ico, bodies.back().size());
    put32(ico, offset);
    offset += bodies.back().size();
  }
  for (const auto& body : bodies) ico.insert(ico.end(), body.begin(), body.end());
  return ico;
}

// The red byte of the first pixel tells which stored image was taken.
std::uint8_t red_of(const Image& image) { return image.rgba[0]; }

TEST(IconTest, MetricsThatAreNotPositiveMeanThirtyTwo) {
  EXPECT_EQ(icon_load_size({0, 0}), (std::pair{32, 32}));
  EXPECT_EQ(icon_load_size({-5, 48}), (std::pair{32, 48}));
  EXPECT_EQ(icon_load_size({64, 64}), (std::pair{64, 64}));

  const auto ico = make_ico({solid(16, {0, 0, 16, 255}), solid(32, {0, 0, 32, 255}), solid(48, {0, 0, 48, 255})});
  for (auto metrics : {std::pair{0, 0}, std::pair{-1, -1}, std::pair{32, 32}}) {
    auto icon = icon_for_metrics(ico, metrics);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    EXPECT_EQ(red_of(*icon), 32);
  }
  EXPECT_FALSE(icon_for_metrics({}, {0, 0}));
}

TEST(IconTest, ChoosesExactThenNextLargerThenLargest) {
  const auto ico = make_ico({
      solid(48, {0, 0, 48, 255}),
      solid(16, {0, 0, 16, 255}),
      solid(32, {0, 0, 24, 0}, 24),  // same size, shallower colour: passed over
      solid(32, {0, 0, 32, 255}),
  });
  struct Case {
    int size;
    std::uint8_t red;
  };
  for (const Case& c : {Case{32, 32}, Case{16, 16}, Case{20, 32}, Case{40, 48}, Case{64, 48}, Case{8, 16}}) {
    SCOPED_TRACE(c.size);
    auto image = read_icon_image(ico, c.size, c.size);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, static_cast<unsigned>(c.size));
    EXPECT_EQ(image->height, static_cast<unsigned>(c.size));
    EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(c.size) * c.size * 4);
    EXPECT_EQ(red_of(*image), c.red);
  }
}

TEST(IconTest, RowsTopFirstInRgbaOrder) {
  const int n = 4;
  IcoImage img = solid(n, {0, 0, 0, 255});
  img.bgra_top_first[0] = {0x10, 0x20, 0x30, 0x40};          // top-left
  img.bgra_top_first[n * n - 1] = {0x50, 0x60, 0x70, 0x80};  // bottom-right
  auto image = read_icon_image(make_ico({img}), n, n);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ((std::vector<std::uint8_t>(image->rgba.begin(), image->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{0x30, 0x20, 0x10, 0x40}));
  EXPECT_EQ((std::vector<std::uint8_t>(image->rgba.end() - 4, image->rgba.end())),
            (std::vector<std::uint8_t>{0x70, 0x60, 0x50, 0x80}));
}

TEST(IconTest, AlphaFromTheMaskOnlyWhenEveryAlphaIsZero) {
  const int n = 4;
  IcoImage img = solid(n, {0x10, 0x20, 0x30, 0x00});
  img.transparent[0] = true;          // top-left
  img.transparent[n * n - 1] = true;  // bottom-right
  auto image = read_icon_image(make_ico({img}), n, n);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->rgba[0], 0x30);
  EXPECT_EQ(image->rgba[3], 0);
  EXPECT_EQ(image->rgba[4 + 3], 255);
  EXPECT_EQ(image->rgba[(n * n - 1) * 4 + 3], 0);
  EXPECT_EQ(image->rgba[(n * n - 2) * 4 + 3], 255);

  // One pixel with alpha: the mask is not consulted.
  img.bgra_top_first[5][3] = 0x80;
  auto with_alpha = read_icon_image(make_ico({img}), n, n);
  ASSERT_TRUE(with_alpha);
  EXPECT_EQ(with_alpha->rgba[3], 0);
  EXPECT_EQ(with_alpha->rgba[4 + 3], 0);
  EXPECT_EQ(with_alpha->rgba[5 * 4 + 3], 0x80);

  // Colour at 24 bits has no alpha at all: the mask decides.
  img.bit_count = 24;
  auto rgb = read_icon_image(make_ico({img}), n, n);
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->rgba[3], 0);
  EXPECT_EQ(rgb->rgba[4 + 3], 255);
}

// Where executables carry their icons, the default icon is the program's own group and never the
// icon file: this test program has no group, so it has no default icon there.
TEST(IconTest, DefaultIconComesFromTheProgramsOwnGroupWhereExecutablesCarryIcons) {
  const auto ico = make_ico({solid(32, {0, 0, 32, 255}), solid(48, {0, 0, 48, 255})});
  for (auto metrics : {std::pair{0, 0}, std::pair{48, 48}}) {
    SCOPED_TRACE(metrics.first);
    const auto icon = default_window_icon(ico, metrics);
    if (os::executable_carries_icons()) {
      EXPECT_FALSE(icon);
      continue;
    }
    ASSERT_TRUE(icon);
    EXPECT_EQ(red_of(*icon), metrics.first == 0 ? 32 : 48);
  }
}

TEST(IconTest, UnreadableIconsFail) {
  const int n = 4;
  const auto good = make_ico({solid(n, {1, 2, 3, 4})});
  ASSERT_TRUE(read_icon_image(good, n, n));
  constexpr std::size_t kImageAt = 6 + 16;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  auto monochrome = good;
  monochrome[kImageAt + 14] = 1;  // biBitCount
  cases.push_back({"monochrome", monochrome});
  auto truncated = good;
  truncated.resize(kImageAt + 40 + 10);
  cases.push_back({"truncated colour bitmap", truncated});
  auto no_mask = good;  // every alpha zero, so the mask is needed, and the image ends before it
  for (int i = 0; i < n * n; ++i) no_mask[kImageAt + 40 + 4 * i + 3] = 0;
  no_mask.resize(kImageAt + 40 + 4 * n * n);
  no_mask[6 + 8] = 40 + 4 * n * n;  // the directory's image size
  cases.push_back({"mask needed but missing", no_mask});
  auto outside = good;
  outside[18] = 0xff;  // image offset far past the end
  cases.push_back({"image outside the file", outside});
  auto png_entry = good;
  std::memcpy(&png_entry[kImageAt], "\x89PNG\r\n\x1a\n", 8);
  cases.push_back({"PNG image", png_entry});
  auto cursor = good;
  cursor[2] = 2;
  cases.push_back({"cursor file", cursor});
  auto no_images = good;
  no_images[4] = 0;
  cases.push_back({"no image", no_images});
  auto short_directory = good;
  short_directory[4] = 9;  // nine entries announced, one present
  short_directory.resize(6 + 16 * 2);
  cases.push_back({"truncated directory", short_directory});
  auto compressed = good;
  compressed[kImageAt + 16] = 1;  // biCompression
  cases.push_back({"compressed bitmap", compressed});
  auto odd_height = good;
  odd_height[kImageAt + 8] = n * 2 + 1;
  cases.push_back({"odd double height", odd_height});

  for (const Case& c : cases) {
    EXPECT_FALSE(read_icon_image(c.bytes, n, n)) << c.what;
    EXPECT_FALSE(icon_for_metrics(c.bytes, {n, n})) << c.what;
  }
  EXPECT_FALSE(read_icon_image(good, 0, n));
  EXPECT_FALSE(read_icon_image(good, n, 5000));
}

}  // namespace
}  // namespace deskview
