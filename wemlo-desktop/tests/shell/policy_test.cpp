// Origin tests, navigation and tray-page rules, and the capability tables with the framework's
// invoke check.
#include <gtest/gtest.h>

#include <deskview/acl.h>
#include <deskview/url.h>

#include "main/app_origin.h"
#include "main/build_settings.h"
#include "main/generated_context.h"
#include "main/setup_app.h"
#include "tray_menu/tray_menu.h"

namespace wemlo::desktop {
namespace {

// Host of the connected site, used to build the origins and URL patterns under test.
const std::string kHost(kConnectedHost);

// A parse failure is recorded as a test failure, and an empty `Url` is returned so the remaining
// cases still run.
deskview::Url url(const std::string& text) {
  auto parsed = deskview::parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(deskview::Url{});
}

struct OriginCase {
  std::string url;
  bool app_origin;
  bool local_origin;
};

TEST(OriginTest, AppAndLocalOrigins) {
  const OriginCase cases[] = {
      {"https://" + kHost + "/", true, false},
      {"https://" + kHost, true, false},
      {"https://" + kHost + "/messages?x=1#top", true, false},
      {"https://" + kHost + ":443/", true, false},  // the default port counts as none
      {"https://" + kHost + ":8443/", false, false},
      {"https://user@" + kHost + "/", false, false},
      {"https://:secret@" + kHost + "/", false, false},
      {"https://user:secret@" + kHost + "/", false, false},
      {"http://" + kHost + "/", false, false},
      {"https://evil.example/", false, false},
      {"https://" + kHost + ".evil.example/", false, false},
      {"https://deskview.localhost/desktop-bootstrap.html", true, true},
      {"https://deskview.localhost:8443/", false, false},
      {"http://deskview.localhost/", false, false},
      {"https://u@deskview.localhost/", false, false},
      {"deskview://localhost/wemlo-tray-menu.html", true, true},
      {"deskview://otherhost/", false, false},
      {"deskview://localhost:9/", false, false},
      {"file:///C:/index.html", false, false},
  };
  for (const auto& c : cases) {
    const auto u = url(c.url);
    EXPECT_EQ(is_app_origin(u), c.app_origin) << c.url;
    EXPECT_EQ(allow_app_navigation(u), c.app_origin) << c.url;
    EXPECT_EQ(is_local_app_origin(u), c.local_origin) << c.url;
  }
}

TEST(OriginTest, TrayPageOnlyExactly) {
  // Only the exact tray page at a local origin counts. Even an empty "?" or "#", a different path
  // case or a port rejects it, and navigation permission follows the same rule.
  const std::pair<std::string, bool> cases[] = {
      {"https://deskview.localhost/wemlo-tray-menu.html", true},
      {"deskview://localhost/wemlo-tray-menu.html", true},
      {"https://deskview.localhost/wemlo-tray-menu.html?", false},
      {"https://deskview.localhost/wemlo-tray-menu.html?x", false},
      {"https://deskview.localhost/wemlo-tray-menu.html#", false},
      {"https://deskview.localhost/wemlo-tray-menu.html#top", false},
      {"https://deskview.localhost/desktop-bootstrap.html", false},
      {"https://deskview.localhost/WEMLO-TRAY-MENU.html", false},
      {"https://" + kHost + "/wemlo-tray-menu.html", false},
      {"https://deskview.localhost:1/wemlo-tray-menu.html", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_tray_menu_page(url(text)), expected) << text;
    EXPECT_EQ(allow_tray_navigation(url(text)), expected) << text;
  }
}

TEST(OriginTest, AttentionScript) {
  // The exact script text is checked, including the event name and the boolean detail.
  EXPECT_EQ(window_attention_script(true),
            "window.dispatchEvent(new CustomEvent('wemlo-window-attention', { detail: true }));");
  EXPECT_EQ(window_attention_script(false),
            "window.dispatchEvent(new CustomEvent('wemlo-window-attention', { detail: false }));");
}

TEST(IdentifierTest, OnlyTheCompiledInIdentifier) {
  const std::string id(kAppIdentifier);
  // The length is pinned first so that the cut and extended variants below are exactly one byte
  // shorter or longer.
  ASSERT_EQ(id.size(), 31u) << "the build's identifier must be 31 bytes";
  EXPECT_TRUE(is_expected_identifier(id));
  std::string changed = id;
  // XOR with 1 always changes byte 10, so this string differs from the real identifier in exactly
  // one byte.
  changed[10] ^= 1;
  EXPECT_FALSE(is_expected_identifier(changed));
  EXPECT_FALSE(is_expected_identifier(id.substr(0, 30)));
  EXPECT_FALSE(is_expected_identifier(id + "x"));
  EXPECT_FALSE(is_expected_identifier(""));
}

// ---- Capability tables ------------------------------------------------------------------------

TEST(CapabilityTableTest, GrantsResolvedFromTheTwoCapabilities) {
  // The grant table is resolved from the two capabilities and compared command by command. Each
  // command must have a local grant, and main-window commands also a remote grant for every path
  // on the connected site, each in that order and bound to one window with no webview list.
  const deskview::CapabilityTable table = desktop_capability_table();
  using Context = deskview::CommandGrant::Context;
  struct Expected {
    Context context;
    std::optional<std::string> pattern;
    std::string window;
  };
  const std::string remote = "https://" + kHost + "/*";
  const std::map<std::string, std::vector<Expected>> expected = {
      {"notify_message", {{Context::local, std::nullopt, "main"}, {Context::remote, remote, "main"}}},
      {"report_smoke", {{Context::local, std::nullopt, "main"}, {Context::remote, remote, "main"}}},
      {"report_tray_probe", {{Context::local, std::nullopt, "tray-menu"}}},
      {"tray_action", {{Context::local, std::nullopt, "tray-menu"}}},
      {"window_control", {{Context::local, std::nullopt, "main"}, {Context::remote, remote, "main"}}},
  };
  // The equal sizes mean no command beyond these five has a grant.
  ASSERT_EQ(table.grants.size(), expected.size());
  for (const auto& [command, grants] : expected) {
    ASSERT_TRUE(table.grants.contains(command)) << command;
    const auto& actual = table.grants.at(command);
    ASSERT_EQ(actual.size(), grants.size()) << command;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      EXPECT_EQ(actual[i].context, grants[i].context) << command << " #" << i;
      EXPECT_EQ(actual[i].url_pattern, grants[i].pattern) << command << " #" << i;
      EXPECT_EQ(actual[i].windows, std::vector<std::string>{grants[i].window}) << command << " #" << i;
      EXPECT_TRUE(actual[i].webviews.empty());
    }
  }
  // No command is explicitly denied in the resolved table.
  EXPECT_TRUE(table.denied.empty());
}

TEST(CapabilityTableTest, ManifestsAndCapabilities) {
  const deskview::CapabilityTable table = desktop_capability_table();
  // The first capability serves the main window with three allow permissions. The second is local
  // only, so it has no remote URL list.
  ASSERT_EQ(table.capabilities.size(), 2u);
  EXPECT_EQ(table.capabilities[0].identifier, "connected-main-controls");
  EXPECT_EQ(table.capabilities[0].description,
            "Own window controls and message alerts; no file, shell or process plugins.");
  EXPECT_EQ(table.capabilities[0].permissions,
            (std::vector<std::string>{"allow-window-control", "allow-report-smoke", "allow-notify-message"}));
  EXPECT_EQ(table.capabilities[1].identifier, "connected-local-tray");
  EXPECT_FALSE(table.capabilities[1].remote_urls.has_value());

  const auto& own = table.manifests.at(deskview::kAppManifestName);
  // The app's own manifest defines 10 permissions and no default set. A deny permission lists its
  // command under `commands_deny` and leaves the allow list empty.
  EXPECT_EQ(own.permissions.size(), 10u);
  EXPECT_FALSE(own.default_set.has_value());
  EXPECT_EQ(own.permissions.at("deny-report-tray-probe").commands_deny,
            std::vector<std::string>{"report_tray_probe"});
  EXPECT_TRUE(own.permissions.at("deny-report-tray-probe").commands_allow.empty());
  EXPECT_EQ(own.permissions.at("allow-window-control").commands_allow, std::vector<std::string>{"window_control"});

  // "core" defines no permissions of its own, only a default set of 9 entries running from path to
  // tray.
  const auto& core = table.manifests.at("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_set.has_value());
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
  EXPECT_EQ(core.default_set->permissions.front(), "core:path:default");
  EXPECT_EQ(core.default_set->permissions.back(), "core:tray:default");
  for (const char* name : {"core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources",
                           "core:tray", "core:webview", "core:window", "notification", "updater"}) {
    EXPECT_TRUE(table.manifests.contains(name)) << name;
  }
  // The 11 names checked above, plus "core" and the app's own manifest, make 13, so no other
  // manifest is present.
  EXPECT_EQ(table.manifests.size(), 13u);
}

struct InvokeCase {
  std::string window;
  std::string page;
  std::string command;
  // If `refusal` is present, the check must fail with exactly that message. If it is absent, the
  // check must pass.
  std::optional<std::string> refusal;  // nothing: admitted
};

// `check_invoke` decides from the window label, page URL and command alone. "Admitted" only means
// the table allows the call, since the command can still refuse it. Plugin commands have no grant,
// so every one of them is refused.
TEST(CapabilityTableTest, InvokeCheckWithTheDesktopTables) {
  const deskview::CapabilityTable table = desktop_capability_table();
  const std::string connected = "https://" + kHost + "/messages";
  const std::string bootstrap = "https://deskview.localhost/desktop-bootstrap.html";
  const std::string tray = "https://deskview.localhost/wemlo-tray-menu.html";
  auto refused = [](const std::string& command) { return "Command " + command + " not allowed by ACL"; };
  const InvokeCase cases[] = {
      {"main", connected, "window_control", std::nullopt},
      {"main", bootstrap, "window_control", std::nullopt},
      {"main", connected, "notify_message", std::nullopt},
      {"main", bootstrap, "notify_message", std::nullopt},  // admitted; the command refuses it
      {"main", connected, "report_smoke", std::nullopt},
      {"main", "https://" + kHost + ":8443/", "window_control", refused("window_control")},
      {"main", "https://other.example/", "window_control", refused("window_control")},
      {"main", "http://" + kHost + "/", "window_control", refused("window_control")},
      {"main", connected, "tray_action", refused("tray_action")},
      {"main", connected, "report_tray_probe", refused("report_tray_probe")},
      {"tray-menu", tray, "tray_action", std::nullopt},
      {"tray-menu", tray + "?x", "tray_action", std::nullopt},  // admitted; the command refuses it
      {"tray-menu", tray, "report_tray_probe", std::nullopt},
      {"tray-menu", tray, "window_control", refused("window_control")},
      {"tray-menu", connected, "tray_action", refused("tray_action")},
      {"other", connected, "window_control", refused("window_control")},
      {"main", connected, "plugin:window|minimize", refused("plugin:window|minimize")},
      {"main", connected, "plugin:notification|notify", refused("plugin:notification|notify")},
      {"main", connected, "plugin:updater|check", refused("plugin:updater|check")},
      {"main", bootstrap, "plugin:event|listen", refused("plugin:event|listen")},
  };
  for (const auto& c : cases) {
    // The window label fills both of the first two fields, and the page URL is the third.
    deskview::CallerContext caller{c.window, c.window, c.page};
    auto result = deskview::check_invoke(table, c.command, caller);
    if (c.refusal) {
      ASSERT_FALSE(result) << c.window << " " << c.page << " " << c.command;
      // The refusal text has the form "Command <name> not allowed by ACL".
      EXPECT_EQ(result.error().display(), *c.refusal);
    } else {
      EXPECT_TRUE(result) << c.window << " " << c.page << " " << c.command << ": "
                          << (result ? "" : result.error().display());
    }
  }
}

TEST(GeneratedContextTest, IdentityAndPluginSettings) {
  const deskview::EmbeddedAssets empty{};
  // The asset table is held by address, so `assets` must point at `empty` itself.
  const deskview::EmbeddedConfig config = generated_context(empty, {0, 0});
  EXPECT_EQ(config.product_name, "Wemlo");
  EXPECT_EQ(config.version, "0.1.7");
  EXPECT_EQ(config.identifier, std::string(kAppIdentifier));
  EXPECT_EQ(config.package_description, "Offline Wemlo desktop comparison prototype");
  EXPECT_EQ(config.package_name, "wemlo-desktop");
  EXPECT_EQ(config.package_authors, "");
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_EQ(config.assets, &empty);
  // The dumped plugin settings must match exactly, including key order and the empty updater
  // public key.
  EXPECT_EQ(config.plugin_settings.dump(),
            R"({"updater":{"pubkey":"","requireSignedVersion":true,"windows":{"installMode":"quiet"}}})");
  ASSERT_TRUE(config.default_window_icon.has_value());
  EXPECT_EQ(config.default_window_icon->width, 32u);
  EXPECT_EQ(config.default_window_icon->height, 32u);
}

}  // namespace
}  // namespace wemlo::desktop
