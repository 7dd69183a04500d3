#pragma once
// The installer's embedded configuration: identity, the page's permissions, the content security
// policy of its page and the asset table it serves.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "deskview/config.h"
#include "deskview/image.h"

namespace wemlo::setup {

// The installer's own reverse-domain identifier, distinct from the desktop application's.
inline constexpr std::string_view kInstallerIdentifier = "ru.wemlo.setup";
inline constexpr std::string_view kCapabilityIdentifier = "installer-only";
inline constexpr std::string_view kMainWindowLabel = "main";

// The six own commands, in the order the capability grants them.
inline constexpr std::string_view kInstallerCommands[] = {
    "installer_info", "start_install", "install_status", "window_action", "open_installed_app",
    "choose_install_directory"};

// The page's policy: its own script and style files, inline styles, data: images, the
// framework's IPC endpoints and nothing else.
std::string installer_content_security_policy();

// The desktop application's icon (compiled in) for the system's large-icon metrics; nothing when
// it cannot be read.
std::optional<deskview::Image> load_default_window_icon(std::pair<int, int> icon_metrics);

// The finished configuration for the system's large-icon metrics; fails only on a permission no
// manifest holds, which would be a bug of this file.
deskview::Result<deskview::EmbeddedConfig> installer_generated_context(const deskview::EmbeddedAssets& assets,
                                                                       std::pair<int, int> icon_metrics);

}  // namespace wemlo::setup
