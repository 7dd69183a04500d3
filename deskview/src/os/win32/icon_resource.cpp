#include "deskview/os/icon_resource.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "win32_support.h"

namespace deskview::os {
namespace {

// The handles GetIconInfo and LoadImageW hand out, given back however the read ends.
struct LoadedIcon {
  HICON icon = nullptr;
  ICONINFO info{};
  LoadedIcon() = default;
  LoadedIcon(const LoadedIcon&) = delete;
  LoadedIcon& operator=(const LoadedIcon&) = delete;
  ~LoadedIcon() {
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    if (icon) ::DestroyIcon(icon);
  }
};

struct MemoryDc {
  HDC dc = ::CreateCompatibleDC(nullptr);
  MemoryDc() = default;
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  ~MemoryDc() {
    if (dc) ::DeleteDC(dc);
  }
};

// A bitmap's rows as 32-bit pixels (blue, green, red, alpha), top row first; the number of rows
// the system gave.
int read_rows(HDC dc, HBITMAP bitmap, int width, int height, std::vector<std::uint8_t>& pixels) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;  // negative: top-down rows
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  return ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &format, DIB_RGB_COLORS);
}

}  // namespace

bool executable_carries_icons() { return true; }

std::optional<std::pair<int, int>> system_icon_metrics() {
  return std::pair{::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)};
}

Result<Image> load_own_icon(int resource, int width, int height) {
  LoadedIcon loaded;
  loaded.icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource),
                                                IMAGE_ICON, width, height, 0));
  if (!loaded.icon) return make_error(win32::last_error_text());
  if (!::GetIconInfo(loaded.icon, &loaded.info)) return make_error(win32::last_error_text());
  if (!loaded.info.hbmColor) return make_error(std::string("the icon is monochrome"));

  // The bitmap the system made for the asked size: its own dimensions are the image's.
  BITMAP colour{};
  if (::GetObjectW(loaded.info.hbmColor, sizeof colour, &colour) == 0 || colour.bmWidth <= 0 ||
      colour.bmHeight <= 0)
    return make_error(std::string("the icon's colour bitmap cannot be read"));
  const int w = colour.bmWidth;
  const int h = colour.bmHeight;

  MemoryDc memory;
  if (!memory.dc) return make_error(win32::last_error_text());
  std::vector<std::uint8_t> pixels;
  if (read_rows(memory.dc, loaded.info.hbmColor, w, h, pixels) != h)
    return make_error(std::string("the icon's colour bitmap was read short"));

  bool any_alpha = false;
  for (std::size_t at = 3; at < pixels.size(); at += 4) any_alpha = any_alpha || pixels[at] != 0;
  if (!any_alpha && loaded.info.hbmMask) {
    // Without alpha the mask says what is transparent: a set mask bit lets the background through.
    std::vector<std::uint8_t> mask;
    const int rows = std::max(read_rows(memory.dc, loaded.info.hbmMask, w, h, mask), 0);
    const std::size_t count = static_cast<std::size_t>(std::min(rows, h)) * static_cast<std::size_t>(w);
    for (std::size_t i = 0; i < count; ++i) pixels[i * 4 + 3] = mask[i * 4] == 0 ? 0xFF : 0x00;
  }
  for (std::size_t at = 0; at + 3 < pixels.size(); at += 4) std::swap(pixels[at], pixels[at + 2]);

  Image image;
  image.rgba = std::move(pixels);
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  return image;
}

}  // namespace deskview::os
