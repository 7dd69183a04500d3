#include "config.h"

#include <vector>

#include "deskview/origin.h"
#include "texts.h"

namespace wemlo::setup {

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
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  name += '-';
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

deskview::Result<deskview::EmbeddedConfig> installer_generated_context(const deskview::EmbeddedAssets& assets) {
  deskview::EmbeddedConfig config;
  config.product_name = std::string(texts::kProductName);
  config.version = std::string(texts::kInstallerVersion);
  config.identifier = std::string(kInstallerIdentifier);
  config.package_description = std::string(texts::kPackageDescription);
  config.package_name = std::string(texts::kPackageName);
  config.content_security_policy = installer_content_security_policy();
  config.assets = &assets;

  deskview::CapabilityTable& table = config.capabilities;
  table.manifests = deskview::framework_manifests(/*with_notification=*/false, /*with_updater=*/false);

  deskview::PermissionManifest own;
  for (std::string_view command : kInstallerCommands) {
    deskview::PermissionRecord allow{permission_name("allow", command), std::nullopt, {std::string(command)}, {}};
    deskview::PermissionRecord deny{permission_name("deny", command), std::nullopt, {}, {std::string(command)}};
    own.permissions.emplace(allow.identifier, allow);
    own.permissions.emplace(deny.identifier, deny);
  }
  table.manifests[deskview::kAppManifestName] = std::move(own);

  deskview::CapabilityRecord capability;
  capability.identifier = std::string(kCapabilityIdentifier);
  capability.local = true;
  capability.windows = {std::string(kMainWindowLabel)};
  for (std::string_view command : kInstallerCommands)
    capability.permissions.push_back(permission_name("allow", command));
  table.capabilities.push_back(std::move(capability));

  if (auto built = deskview::build_grants(table); !built) return std::unexpected(built.error());
  return config;
}

}  // namespace wemlo::setup
