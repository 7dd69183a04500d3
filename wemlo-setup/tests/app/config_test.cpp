// The installer's embedded configuration: identity, policy, capability and the invoke check it
// leads to.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "config.h"
#include "deskview/acl.h"
#include "deskview/assets.h"
#include "deskview/icon.h"
#include "startup.h"
#include "wemlo_setup_assets.h"

namespace wemlo::setup {
namespace {

// Built once on first use and shared by every test; .value() throws if the build fails, so each
// test fails loudly instead of reading a default config. The {32, 32} pair is the metrics that the
// icon test below passes to build_installer_config.
const deskview::EmbeddedConfig& config() {
  static const deskview::EmbeddedConfig built = installer_generated_context(wemlo_setup_assets(), {32, 32}).value();
  return built;
}

// The config's asset pointer must be the address of the table that wemlo_setup_assets() returns.
// The authors field is expected to be the empty string, not absent.
TEST(InstallerConfig, Identity) {
  EXPECT_EQ(config().product_name, "Wemlo");
  EXPECT_EQ(config().version, "0.0.1");
  EXPECT_EQ(config().identifier, "ru.wemlo.setup");
  EXPECT_EQ(config().package_description, "Wemlo installation interface");
  EXPECT_EQ(config().package_name, "wemlo-setup");
  EXPECT_EQ(config().package_authors, "");
  EXPECT_TRUE(config().plugin_settings.empty());
  EXPECT_EQ(config().assets, &wemlo_setup_assets());
}

// The policy is compared as one whole string, so any reordering or added directive fails.
// value_or("") turns a missing policy into a mismatch instead of a throw.
TEST(InstallerConfig, ContentSecurityPolicy) {
  EXPECT_EQ(config().content_security_policy.value_or(""),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src ipc: http://ipc.localhost https://ipc.localhost; "
            "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
}

// The capability is a single record that applies only to local pages and only to the window
// labelled main. It carries exactly the six allow permissions of the installer's commands.
TEST(InstallerConfig, CapabilityPermissionsAndGrants) {
  const deskview::CapabilityTable& table = config().capabilities;
  ASSERT_EQ(table.capabilities.size(), 1u);
  const deskview::CapabilityRecord& capability = table.capabilities[0];
  EXPECT_EQ(capability.identifier, "installer-only");
  EXPECT_EQ(capability.description, "");
  EXPECT_TRUE(capability.local);
  EXPECT_FALSE(capability.remote_urls);
  EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability.webviews.empty());
  EXPECT_FALSE(capability.platforms);
  EXPECT_EQ(capability.permissions,
            (std::vector<std::string>{"allow-installer-info", "allow-start-install", "allow-install-status",
                                      "allow-window-action", "allow-open-installed-app",
                                      "allow-choose-install-directory"}));

  // Twelve permissions is six commands times one allow and one deny each. No default set exists,
  // so nothing is granted unless the capability names it.
  const auto& own = table.manifests.at(deskview::kAppManifestName);
  EXPECT_FALSE(own.default_set);
  EXPECT_TRUE(own.permission_sets.empty());
  EXPECT_EQ(own.permissions.size(), 12u);
  for (const char* command : {"choose_install_directory", "install_status", "installer_info",
                              "open_installed_app", "start_install", "window_action"}) {
    SCOPED_TRACE(command);
    const auto& allow = own.permissions.at(deskview::permission_name("allow", command));
    const auto& deny = own.permissions.at(deskview::permission_name("deny", command));
    EXPECT_EQ(allow.commands_allow, std::vector<std::string>{command});
    EXPECT_TRUE(allow.commands_deny.empty());
    EXPECT_EQ(deny.commands_deny, std::vector<std::string>{command});
    EXPECT_TRUE(deny.commands_allow.empty());
    EXPECT_FALSE(allow.description);

    // Each command gets exactly one grant, in local context and for the main window only, with no
    // webview labels.
    const auto& grants = table.grants.at(command);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].context, deskview::CommandGrant::Context::local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  // Six grants means one per command and nothing else. With an empty denied table, no command is
  // refused by an explicit deny.
  EXPECT_EQ(table.grants.size(), 6u);
  EXPECT_TRUE(table.denied.empty());
  // The ten core groups plus the app's own manifest make the eleven manifests counted below.
  for (const char* group : {"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                            "core:resources", "core:tray", "core:webview", "core:window"})
    EXPECT_TRUE(table.manifests.contains(group)) << group;
  EXPECT_EQ(table.manifests.size(), 11u);
}

// Both the https local origin and the custom scheme's localhost form pass the check. Another
// window label, a foreign host, and plain http over the same host are each refused with the same
// ACL text.
TEST(InstallerConfig, InvokeCheckAdmitsOnlyTheMainWindowOnItsOwnPages) {
  const deskview::CapabilityTable& table = config().capabilities;
  for (const char* command : {"choose_install_directory", "install_status", "installer_info",
                              "open_installed_app", "start_install", "window_action"}) {
    SCOPED_TRACE(command);
    const std::string refused = std::string("Command ") + command + " not allowed by ACL";
    EXPECT_TRUE(deskview::check_invoke(table, command, {"main", "main", "https://deskview.localhost/index.html"}));
    EXPECT_TRUE(deskview::check_invoke(table, command, {"main", "main", "deskview://localhost/"}));
    for (deskview::CallerContext caller :
         {deskview::CallerContext{"other", "other", "https://deskview.localhost/index.html"},
          deskview::CallerContext{"main", "main", "https://example.com/index.html"},
          deskview::CallerContext{"main", "main", "http://deskview.localhost/index.html"}}) {
      auto checked = deskview::check_invoke(table, command, caller);
      ASSERT_FALSE(checked) << caller.window_label << " " << caller.page_url;
      EXPECT_EQ(checked.error().display(), refused);
    }
  }
  // The core and plugin manifests are present in the table, yet their commands are refused because
  // the single capability grants none of them.
  for (const char* command : {"plugin:window|minimize", "plugin:event|listen", "core:window|close"}) {
    auto checked = deskview::check_invoke(table, command, {"main", "main", "https://deskview.localhost/"});
    ASSERT_FALSE(checked) << command;
    EXPECT_EQ(checked.error().display(), std::string("Command ") + command + " not allowed by ACL");
  }
}

// The page, script and stylesheet must all be in the embedded table. Resolving the page attaches
// the configured policy; only its opening directives are compared here.
TEST(InstallerConfig, AssetTableHoldsThePageUnderThePolicy) {
  for (const char* path : {"/index.html", "/app.js", "/style.css"})
    EXPECT_TRUE(deskview::lookup_asset(wemlo_setup_assets(), path)) << path;
  auto page = deskview::resolve_asset(wemlo_setup_assets(), "/index.html", config().content_security_policy);
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->csp);
  EXPECT_TRUE(page->csp->starts_with("default-src 'self'; script-src 'self'")) << *page->csp;
}

// The installer's default window icon must be pixel-for-pixel the desktop application's icon,
// decoded at the requested size from the file in the source tree.
TEST(InstallerConfig, CarriesTheDesktopApplicationIcon) {
  std::ifstream in(std::string(WEMLO_SOURCE_DIR) + "/wemlo-desktop/icons/icon.ico", std::ios::binary);
  ASSERT_TRUE(in);
  const std::vector<std::uint8_t> desktop_icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Built the way start-up builds it, on its own thread, for metrics the system may report.
  for (auto [metrics, size] : {std::pair{std::pair{0, 0}, 32}, std::pair{std::pair{48, 48}, 48}}) {
    // Zero metrics fall back to a 32-pixel icon, while 48 x 48 metrics give a 48-pixel icon.
    SCOPED_TRACE(size);
    const deskview::EmbeddedConfig built = build_installer_config(wemlo_setup_assets(), metrics);
    ASSERT_TRUE(built.default_window_icon);
    EXPECT_EQ(built.default_window_icon->width, static_cast<unsigned>(size));
    EXPECT_EQ(built.default_window_icon->height, static_cast<unsigned>(size));
    auto expected = deskview::read_icon_image(desktop_icon, size, size);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(built.default_window_icon->rgba, expected->rgba);
  }
}

}  // namespace
}  // namespace wemlo::setup
