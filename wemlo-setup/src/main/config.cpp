/*
 * Assembles the installer's embedded configuration from identity texts, a joined content security
 * policy, the compiled-in icon and a capability table. The table holds the framework manifests
 * plus one app manifest of the six commands. A single local capability for the main window allows
 * each of those commands. build_grants checks the table before the configuration is handed back.
 */
#include "config.h"

#include <span>
#include <vector>

#include "deskview/acl.h"
#include "deskview/icon.h"
#include "deskview/origin.h"
#include "embedded_data.h"
#include "texts.h"

namespace wemlo::setup {

// The connect-src entry admits the framework's IPC scheme and the IPC host over both http and
// https; every other source list is fixed.
std::string installer_content_security_policy() {
  const std::string ipc_host(deskview::kIpcHost);
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data:",
      "connect-src " + std::string(deskview::kIpcScheme) + " http://" + ipc_host + " https://" + ipc_host,
      "frame-src 'none'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
  };
  std::string policy;
  for (const auto& directive : directives) {
    // A separator goes only between entries, so the nine directives give eight "; " and no
    // trailing one.
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

std::optional<deskview::Image> load_default_window_icon(std::pair<int, int> icon_metrics) {
  return deskview::default_window_icon(std::span(embedded::icon_ico, embedded::icon_ico_size), icon_metrics);
}

deskview::Result<deskview::EmbeddedConfig> installer_generated_context(const deskview::EmbeddedAssets& assets,
                                                                       std::pair<int, int> icon_metrics) {
  deskview::EmbeddedConfig config;
  config.product_name = std::string(texts::kProductName);
  config.version = std::string(texts::kInstallerVersion);
  config.identifier = std::string(kInstallerIdentifier);
  config.package_description = std::string(texts::kPackageDescription);
  config.package_name = std::string(texts::kPackageName);
  config.content_security_policy = installer_content_security_policy();
  // Only the address is stored, so the assets must outlive the configuration.
  config.assets = &assets;
  config.default_window_icon = load_default_window_icon(icon_metrics);

  deskview::CapabilityTable& table = config.capabilities;
  table.manifests = deskview::framework_manifests(/*with_notification=*/false, /*with_updater=*/false);
  table.manifests[deskview::kAppManifestName] = deskview::app_command_manifest(kInstallerCommands);

  deskview::CapabilityRecord capability;
  capability.identifier = std::string(kCapabilityIdentifier);
  capability.local = true;
  capability.windows = {std::string(kMainWindowLabel)};
  // One "allow" permission per command, in the order of kInstallerCommands.
  for (std::string_view command : kInstallerCommands)
    capability.permissions.push_back(deskview::permission_name("allow", command));
  table.capabilities.push_back(std::move(capability));

  // A table that fails the check yields its error and no configuration.
  if (auto built = deskview::build_grants(table); !built) return std::unexpected(built.error());
  return config;
}

}  // namespace wemlo::setup
