#pragma once
// Icon group files (.ico) as the window system reads them: the image for the system's icon
// metrics, turned into RGBA pixels.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "deskview/error.h"
#include "deskview/image.h"

namespace deskview {

// The size to load for the system's large-icon metrics: a value that is not positive becomes 32.
std::pair<int, int> icon_load_size(std::pair<int, int> metrics);

// Reads the image of `width` x `height` pixels from an icon group file. The directory entry of
// exactly that size is taken when there is one (the deepest colour first); otherwise the smallest
// larger image, else the largest, scaled to the size. Images are BMP-form 24- or 32-bit colour
// with their AND mask; a colour bitmap whose alpha bytes are all zero takes its transparency from
// the mask. Answers RGBA rows top first, or why the file cannot be read.
Result<Image> read_icon_image(std::span<const std::uint8_t> ico, int width, int height);

// The image of an icon group file for the system's metrics (icon_load_size, read_icon_image);
// nothing when it cannot be read, which callers treat as "no icon" without a report.
std::optional<Image> icon_for_metrics(std::span<const std::uint8_t> ico, std::pair<int, int> metrics);

// The resource number of a program's own icon group, the one its windows show by default.
inline constexpr int kDefaultIconResource = 32512;

// A program's default window icon for the system's metrics. Where executables carry their icons
// (Windows) it is the program's own icon group kDefaultIconResource as the system loads it at
// icon_load_size(metrics), and `ico` is not read: a program without that group has no default
// icon. Elsewhere it is icon_for_metrics of the compiled-in icon file `ico`.
std::optional<Image> default_window_icon(std::span<const std::uint8_t> ico, std::pair<int, int> metrics);

}  // namespace deskview
