#pragma once
#include <cstdint>
#include <vector>

namespace deskview {

// An RGBA image, rows top first, 4 bytes per pixel.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace deskview
