#pragma once
// Icons that the running executable carries as resources, the way Windows programs carry theirs.
// Linux executables carry none: there the programs compile their icon file in and read it
// themselves (deskview/icon.h).
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "deskview/error.h"
#include "deskview/image.h"

namespace deskview::os {

// Whether this system's programs carry their icons as resources of their executable.
bool executable_carries_icons();

// The system's large-icon size (SM_CXICON by SM_CYICON) as the system reports it; nothing where
// the system has no such setting.
std::optional<std::pair<int, int>> system_icon_metrics();

// The icon group `resource` of the running executable, as the system loads it at `width` x
// `height`, read back as RGBA rows top first. A colour image whose alpha bytes are all zero takes
// its transparency from the icon's mask. A missing group, a monochrome icon or a short read
// answers why; so does every call where executables carry no icons.
Result<Image> load_own_icon(int resource, int width, int height);

}  // namespace deskview::os
