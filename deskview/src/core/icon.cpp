/*
 * Reads an ICO file: read_icon_image checks the six-byte header and the sixteen-byte directory
 * records, ranks the records against the requested size, bounds-checks the chosen one and passes
 * its bytes to decode_bmp_image, then scales the result with scale_nearest. icon_for_metrics and
 * default_window_icon first turn system metrics into a load size through icon_load_size. Failures
 * come back as Result errors, or as an empty optional from those two.
 */
#include "deskview/icon.h"

#include "deskview/os/icon_resource.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

namespace deskview {
namespace {

// Little-endian readers at byte offset at; they check nothing, so the caller must already know the
// bytes lie inside the span.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int32_t>(u32(b, at));
}

// One directory record: width and height from bytes 0 and 1, with 0 read as 256, bit_count from
// byte 6, and the image's size and file offset from bytes 8 and 12.
struct DirectoryEntry {
  int width;
  int height;
  int bit_count;
  std::uint32_t size;
  std::uint32_t offset;
};

std::unexpected<Error> fail(std::string text) { return make_error(std::move(text)); }

// Decodes one BMP-form icon image into BGRA rows top first, with the mask applied as the Windows
// icon loader does for images without alpha.
Result<Image> decode_bmp_image(std::span<const std::uint8_t> data) {
  if (data.size() >= 8 && std::memcmp(data.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    return fail("PNG icon images are not supported");
  }
  if (data.size() < 40) return fail("icon image header is truncated");
  const std::uint32_t header_size = u32(data, 0);
  const std::int32_t width = i32(data, 4);
  // The height field counts the colour bitmap and the mask stacked together, so it must be even
  // and the image is half as tall.
  const std::int32_t double_height = i32(data, 8);
  const std::uint16_t planes = u16(data, 12);
  const std::uint16_t bit_count = u16(data, 14);
  const std::uint32_t compression = u32(data, 16);
  if (header_size < 40 || header_size > data.size()) return fail("icon image header is invalid");
  if (width <= 0 || width > 4096 || double_height <= 0 || double_height % 2 != 0 ||
      double_height / 2 > 4096) {
    return fail("icon image has an invalid size");
  }
  if (planes != 1 || compression != 0) return fail("icon image is not an uncompressed bitmap");
  if (bit_count == 1) return fail("monochrome icon has no colour bitmap");
  if (bit_count != 24 && bit_count != 32) return fail("icon colour depth is not supported");

  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(double_height / 2);
  // Rows are padded to whole 32-bit words: a 20-pixel 24-bit row takes (480 + 31) / 32 * 4 = 60
  // bytes, and its 1-bit mask row takes (20 + 31) / 32 * 4 = 4 bytes.
  const std::size_t colour_stride = (w * bit_count + 31) / 32 * 4;
  const std::size_t mask_stride = (w + 31) / 32 * 4;
  const std::size_t colour_at = header_size;
  const std::size_t mask_at = colour_at + colour_stride * h;
  if (mask_at > data.size()) return fail("icon colour bitmap is truncated");
  // A missing mask is an error only below, when no pixel has alpha and the mask is needed.
  const bool has_mask = mask_at + mask_stride * h <= data.size();

  Image image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.rgba.resize(w * h * 4);
  bool any_alpha = false;
  for (std::size_t row = 0; row < h; ++row) {
    const std::size_t source = colour_at + (h - 1 - row) * colour_stride;  // bottom row first
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* out = &image.rgba[(row * w + x) * 4];
      const std::size_t px = source + x * (bit_count / 8);
      out[0] = data[px];
      out[1] = data[px + 1];
      out[2] = data[px + 2];
      // 24-bit pixels start transparent, so the mask alone decides their alpha.
      out[3] = bit_count == 32 ? data[px + 3] : 0;
      any_alpha = any_alpha || out[3] != 0;
    }
  }
  // When every alpha byte is zero, the mask decides: a set bit, read most significant first, is
  // transparent. Pixel 9 is bit 6 of byte 1 of its row.
  if (!any_alpha) {
    if (!has_mask) return fail("icon mask bitmap is truncated");
    for (std::size_t row = 0; row < h; ++row) {
      const std::size_t source = mask_at + (h - 1 - row) * mask_stride;
      for (std::size_t x = 0; x < w; ++x) {
        const bool transparent = (data[source + x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(row * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  // Bitmap pixels are stored blue first, so swapping bytes 0 and 2 leaves each pixel as red,
  // green, blue, alpha.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

// Each target pixel copies source pixel x * in.width / width, computed in 64 bits so it cannot
// overflow; scaling 48 to 32 maps x = 31 to 46. When the sizes are equal, a copy of the input is
// returned.
Image scale_nearest(const Image& in, std::uint32_t width, std::uint32_t height) {
  if (in.width == width && in.height == height) return in;
  Image out;
  out.width = width;
  out.height = height;
  out.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * in.height / height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * in.width / width);
      std::memcpy(&out.rgba[(std::size_t{y} * width + x) * 4],
                  &in.rgba[(std::size_t{sy} * in.width + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace

// A non-positive metric becomes 32 in that dimension.
std::pair<int, int> icon_load_size(std::pair<int, int> metrics) {
  return {metrics.first > 0 ? metrics.first : 32, metrics.second > 0 ? metrics.second : 32};
}

Result<Image> read_icon_image(std::span<const std::uint8_t> ico,
                              int width, int height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return fail("invalid icon size");
  if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) return fail("not an icon file");
  const std::size_t count = u16(ico, 4);
  if (count == 0) return fail("icon file holds no image");
  if (ico.size() < 6 + 16 * count) return fail("icon directory is truncated");

  std::vector<DirectoryEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    DirectoryEntry e{ico[at] == 0 ? 256 : ico[at], ico[at + 1] == 0 ? 256 : ico[at + 1],
                     u16(ico, at + 6), u32(ico, at + 8), u32(ico, at + 12)};
    entries.push_back(e);
  }
  // Exact size first, deepest colour among those; else the closest larger; else the largest.
  auto rank = [&](const DirectoryEntry& e) {
    const bool exact = e.width == width && e.height == height;
    const bool larger = e.width >= width && e.height >= height;
    const long area = static_cast<long>(e.width) * e.height;
    // Groups are 0 for exact, 1 for at least as large both ways and 2 otherwise. The larger ones
    // go by smallest area, the rest by largest area, then by deepest colour. Asked for 32x32 from
    // 16, 48 and 64, the 48 wins; from 16 and 24, the 24 wins.
    return std::tuple(exact ? 0 : larger ? 1 : 2, larger ? area : -area, -e.bit_count);
  };
  const DirectoryEntry& chosen =
      *std::min_element(entries.begin(), entries.end(),
                        [&](const DirectoryEntry& a, const DirectoryEntry& b) { return rank(a) < rank(b); });
  // Written as a subtraction, so offset plus size cannot wrap around.
  if (chosen.offset > ico.size() || chosen.size > ico.size() - chosen.offset) {
    return fail("icon image lies outside the file");
  }
  auto image = decode_bmp_image(ico.subspan(chosen.offset, chosen.size));
  if (!image) return image;
  return scale_nearest(*image, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

std::optional<Image> icon_for_metrics(std::span<const std::uint8_t> ico, std::pair<int, int> metrics) {
  const auto [width, height] = icon_load_size(metrics);
  auto image = read_icon_image(ico, width, height);
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::optional<Image> default_window_icon(std::span<const std::uint8_t> ico, std::pair<int, int> metrics) {
  // When this check says yes, the passed ico bytes are not read at all.
  if (!os::executable_carries_icons()) return icon_for_metrics(ico, metrics);
  const auto [width, height] = icon_load_size(metrics);
  // Why it failed is dropped: the program then simply starts without a default icon.
  auto image = os::load_own_icon(kDefaultIconResource, width, height);
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace deskview
