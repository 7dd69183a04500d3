#pragma once
// The default window icon: one image of the program's icon group (icons/icon.ico, compiled in),
// chosen for the system's large-icon size and turned into RGBA pixels.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <deskview/image.h>

namespace wemlo::desktop {

// The size to load for the system's icon metrics: a value that is not positive becomes 32.
std::pair<int, int> icon_load_size(std::pair<int, int> metrics);

// Reads the image of `width` x `height` pixels from an icon group file (.ico). The directory entry
// of exactly that size is taken when there is one (the deepest colour first); otherwise the
// smallest larger image, else the largest, scaled to the size. Images are BMP-form 24- or 32-bit
// colour with their AND mask; a colour bitmap whose alpha bytes are all zero takes its
// transparency from the mask. Answers RGBA rows top first, or why the file cannot be read.
std::expected<deskview::Image, std::string> read_icon_image(std::span<const std::uint8_t> ico,
                                                            int width, int height);

// The program's own icon for the system's metrics; nothing when it cannot be read.
std::optional<deskview::Image> load_default_window_icon(std::pair<int, int> metrics);

}  // namespace wemlo::desktop
