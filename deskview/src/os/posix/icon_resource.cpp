/*
 * Reports that executables on this system carry no icons and no system icon size, so loading the
 * program's own icon always fails with an error text.
 */
#include "deskview/os/icon_resource.h"

namespace deskview::os {

bool executable_carries_icons() { return false; }

std::optional<std::pair<int, int>> system_icon_metrics() { return std::nullopt; }

Result<Image> load_own_icon(int, int, int) {
  return make_error(std::string("executables carry no icon resources on this system"));
}

}  // namespace deskview::os
