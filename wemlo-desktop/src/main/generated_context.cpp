/*
 * Builds the program's embedded configuration from constant data. desktop_capability_table grants
 * the main window, on the connected origin, the window, smoke and notification permissions and
 * grants the tray-menu window its two, then resolves the grants. generated_context puts those
 * tables together with identity texts, updater settings, the bundled assets and the compiled-in
 * icon into one EmbeddedConfig.
 */
#include "main/generated_context.h"

#include <array>
#include <span>
#include <string>

#include <deskview/icon.h>

#include "main/app_origin.h"
#include "main/build_settings.h"
#include "main/embedded_data.h"
#include "main/texts.h"

namespace wemlo::desktop {
namespace {

// The program's own commands; each has an allow and a deny permission in its own manifest.
constexpr std::array<std::string_view, 5> kOwnCommands = {
    "notify_message", "report_smoke", "report_tray_probe", "tray_action", "window_control"};

}  // namespace

deskview::CapabilityTable desktop_capability_table() {
  deskview::CapabilityTable table;
  // The main window's capability also admits remote URLs matching the connected origin pattern,
  // that is every HTTPS path on that host.
  table.capabilities.push_back(deskview::CapabilityRecord{
      .identifier = "connected-main-controls",
      .description = std::string(texts::kMainControlsDescription),
      .local = true,
      .remote_urls = std::vector<std::string>{connected_origin_pattern()},
      .windows = {"main"},
      .webviews = {},
      .permissions = {"allow-window-control", "allow-report-smoke", "allow-notify-message"},
      .platforms = std::nullopt,
  });
  // The tray-menu window gets no remote URLs, only the local flag.
  table.capabilities.push_back(deskview::CapabilityRecord{
      .identifier = "connected-local-tray",
      .description = "",
      .local = true,
      .remote_urls = std::nullopt,
      .windows = {"tray-menu"},
      .webviews = {},
      .permissions = {"allow-tray-action", "allow-report-tray-probe"},
      .platforms = std::nullopt,
  });
  // "core" only gathers the framework groups' default sets; no capability of this program names it.
  table.manifests = deskview::framework_manifests(true, true);
  // The program's own commands get their manifest under the app manifest name, next to the
  // framework's.
  table.manifests[deskview::kAppManifestName] = deskview::app_command_manifest(kOwnCommands);
  // Grants are resolved once here; any failure ends the process with the framework's error text.
  if (auto built = deskview::build_grants(table); !built) deskview::fatal(built.error().display());
  return table;
}

nlohmann::json desktop_plugin_settings() {
  // The empty key is a placeholder: the updater works with the key of its own embedded settings.
  return {{"updater", {{"pubkey", ""}, {"requireSignedVersion", true}, {"windows", {{"installMode", "quiet"}}}}}};
}

std::optional<deskview::Image> load_default_window_icon(std::pair<int, int> icon_metrics) {
  return deskview::default_window_icon(std::span(embedded::icon_ico, embedded::icon_ico_size), icon_metrics);
}

deskview::EmbeddedConfig generated_context(const deskview::EmbeddedAssets& assets,
                                           std::pair<int, int> icon_metrics) {
  deskview::EmbeddedConfig config;
  config.product_name = std::string(texts::kProductName);
  config.version = std::string(texts::kVersion);
  config.identifier = std::string(kAppIdentifier);
  config.package_description = std::string(texts::kPackageDescription);
  config.package_name = std::string(texts::kPackageName);
  config.package_authors = "";
  config.content_security_policy = std::nullopt;
  config.capabilities = desktop_capability_table();
  config.plugin_settings = desktop_plugin_settings();
  // Only the address of assets is stored, so the assets must outlive the returned config.
  config.assets = &assets;
  config.default_window_icon = load_default_window_icon(icon_metrics);
  return config;
}

}  // namespace wemlo::desktop
