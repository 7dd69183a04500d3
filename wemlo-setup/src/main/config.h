#pragma once
// The installer's embedded configuration: identity, the page's permissions, the content security
// policy of its page and the asset table it serves.
#include <string>
#include <string_view>

#include "deskview/config.h"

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

// "allow-" / "deny-" followed by the command name in kebab case.
std::string permission_name(std::string_view prefix, std::string_view command);

// The finished configuration; fails only on a permission no manifest holds, which would be a
// bug of this file.
deskview::Result<deskview::EmbeddedConfig> installer_generated_context(const deskview::EmbeddedAssets& assets);

}  // namespace wemlo::setup
