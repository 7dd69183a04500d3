#pragma once
// The embedded configuration of wemlo-desktop: identity, capability tables, plugin settings,
// bundled files and the default window icon, all constant data of the program.
#include <optional>
#include <utility>

#include <deskview/acl.h>
#include <deskview/assets.h>
#include <deskview/config.h>
#include <deskview/image.h>

namespace wemlo::desktop {

// The capability tables with their grants resolved. Ends the process (fatal) if they do not
// resolve, which only a broken build can cause.
deskview::CapabilityTable desktop_capability_table();

// The plugin settings: the updater's section only.
nlohmann::json desktop_plugin_settings();

// The program's own icon (icons/icon.ico, compiled in) for the system's large-icon metrics;
// nothing when it cannot be read.
std::optional<deskview::Image> load_default_window_icon(std::pair<int, int> icon_metrics);

// Builds the whole record. `icon_metrics` is the system's large-icon size.
deskview::EmbeddedConfig generated_context(const deskview::EmbeddedAssets& assets,
                                           std::pair<int, int> icon_metrics);

}  // namespace wemlo::desktop
