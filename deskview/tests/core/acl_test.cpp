/*
 * Tests build_grants and check_invoke on a CapabilityTable. Capabilities name windows, webviews,
 * optional remote URL patterns and permission ids; build_grants resolves them against the
 * framework manifests and the app manifest into per-command grants and denials. check_invoke then
 * judges a command from a window label, webview label and URL. The cases cover grant order,
 * failure on unknown ids or rejected patterns, deny over allow, core:default expansion, origin
 * matching, window globs, and the framework manifests' contents.
 */
#include <gtest/gtest.h>

#include "deskview/acl.h"

namespace deskview {
namespace {

// Each snake_case command gets a kebab-case pair, e.g. "report_smoke" gives "allow-report-smoke"
// allowing it and "deny-report-smoke" denying it.
PermissionManifest own_manifest(const std::vector<std::string>& commands) {
  PermissionManifest m;
  for (const auto& c : commands) {
    std::string kebab = c;
    for (char& ch : kebab)
      if (ch == '_') ch = '-';
    m.permissions["allow-" + kebab] = {"allow-" + kebab, std::nullopt, {c}, {}};
    m.permissions["deny-" + kebab] = {"deny-" + kebab, std::nullopt, {}, {c}};
  }
  return m;
}

// Shaped like the desktop program's table: one capability for the main window on the local
// origin and one remote origin, one for the tray menu on the local origin only.
CapabilityTable desktop_like_table() {
  CapabilityTable table;
  table.capabilities = {
      {"main-controls", "", true, std::vector<std::string>{"https://app.example/*"}, {"main"}, {},
       {"allow-window-control", "allow-report-smoke", "allow-notify-message"}, std::nullopt},
      {"local-tray", "", true, std::nullopt, {"tray-menu"}, {}, {"allow-tray-action", "allow-report-tray-probe"},
       std::nullopt},
  };
  // With both flags false the notification and updater groups drop out, 12 manifests becoming 10.
  table.manifests = framework_manifests(true, true);
  // Unprefixed ids such as "allow-window-control" resolve in the manifest stored under
  // kAppManifestName.
  table.manifests[kAppManifestName] =
      own_manifest({"notify_message", "report_smoke", "report_tray_probe", "tray_action", "window_control"});
  return table;
}

TEST(Grants, BuiltInCapabilityThenPermissionOrder) {
  auto table = desktop_like_table();
  ASSERT_TRUE(build_grants(table));
  // Five commands: window_control, report_smoke and notify_message from main-controls; tray_action
  // and report_tray_probe from local-tray.
  ASSERT_EQ(table.grants.size(), 5u);
  EXPECT_TRUE(table.denied.empty());
  const auto& window_control = table.grants.at("window_control");
  // The capability with remote URLs yields a local entry followed by a remote entry carrying the
  // pattern.
  ASSERT_EQ(window_control.size(), 2u);
  EXPECT_EQ(window_control[0].context, CommandGrant::Context::local);
  EXPECT_EQ(window_control[1].context, CommandGrant::Context::remote);
  EXPECT_EQ(window_control[1].url_pattern, "https://app.example/*");
  EXPECT_EQ(window_control[1].windows, std::vector<std::string>{"main"});
  // local-tray has no remote URLs, so only its local entry exists.
  ASSERT_EQ(table.grants.at("tray_action").size(), 1u);
  EXPECT_EQ(table.grants.at("tray_action")[0].windows, std::vector<std::string>{"tray-menu"});
}

TEST(Grants, UnknownPermissionOrPatternFails) {
  auto table = desktop_like_table();
  table.capabilities[1].permissions.push_back("allow-nothing-such");
  auto result = build_grants(table);
  ASSERT_FALSE(result);
  // Only the unknown unprefixed id has its message checked; the framework-group id and the pattern
  // cases just fail.
  EXPECT_EQ(result.error().display(), "Permission allow-nothing-such not found");

  // Each case starts from a fresh table so one bad entry can't mask the next.
  table = desktop_like_table();
  table.capabilities[0].permissions.push_back("core:window:allow-nope");
  EXPECT_FALSE(build_grants(table));

  table = desktop_like_table();
  table.capabilities[0].remote_urls = std::vector<std::string>{"https://app.example/(x)"};
  EXPECT_FALSE(build_grants(table));
}

TEST(Grants, DenyPermissionAndSetsResolve) {
  auto table = desktop_like_table();
  // Targeting tray-menu, where local-tray already grants tray_action, leaves one denied entry
  // beside that grant.
  table.capabilities.push_back({"deny-tray", "", true, std::nullopt, {"tray-menu"}, {}, {"deny-tray-action"}, {}});
  table.capabilities.push_back({"framework", "", true, std::nullopt, {"main"}, {}, {"core:default"}, {}});
  ASSERT_TRUE(build_grants(table));
  EXPECT_EQ(table.denied.at("tray_action").size(), 1u);
  // A denied entry outweighs a grant.
  auto refused = check_invoke(table, "tray_action", {"tray-menu", "tray-menu", "https://deskview.localhost/x.html"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Command tray_action not allowed by ACL");
  // core:default pulls in every group's default set, prefixed commands included.
  EXPECT_TRUE(check_invoke(table, "plugin:window|is_visible", {"main", "main", "deskview://localhost/"}));
  EXPECT_TRUE(check_invoke(table, "plugin:event|listen", {"main", "main", "deskview://localhost/"}));
  // close lies outside the window group's default set, so core:default doesn't grant it.
  EXPECT_FALSE(check_invoke(table, "plugin:window|close", {"main", "main", "deskview://localhost/"}));
}

struct CheckCase {
  const char* command;
  const char* window;
  const char* url;
  bool allowed;
};

TEST(InvokeCheck, DesktopTable) {
  auto table = desktop_like_table();
  ASSERT_TRUE(build_grants(table));
  const CheckCase cases[] = {
      {"window_control", "main", "https://deskview.localhost/desktop-bootstrap.html", true},
      {"window_control", "main", "deskview://localhost/desktop-bootstrap.html", true},
      {"window_control", "main", "https://app.example/chats?x=1#top", true},
      {"window_control", "main", "https://app.example:443/", true},
      {"window_control", "main", "https://APP.example/", true},
      {"window_control", "main", "https://app.example:8443/", false},
      {"window_control", "main", "http://app.example/", false},
      {"window_control", "main", "https://other.example/", false},
      {"window_control", "main", "https://app.example.evil/", false},
      {"window_control", "main", "https://deskview.localhost:8080/", false},
      {"window_control", "main", "https://user@deskview.localhost/", false},
      {"window_control", "main", "http://deskview.localhost/", false},
      {"window_control", "main", "deskview://other/", false},
      {"window_control", "main", "not a url", false},
      {"window_control", "tray-menu", "https://deskview.localhost/menu.html", false},
      {"window_control", "main2", "https://deskview.localhost/", false},
      {"tray_action", "tray-menu", "https://deskview.localhost/menu.html", true},
      {"tray_action", "tray-menu", "https://app.example/", false},
      {"tray_action", "main", "https://deskview.localhost/", false},
      {"notify_message", "main", "https://app.example/", true},
      {"report_smoke", "main", "https://deskview.localhost/", true},
      {"report_tray_probe", "tray-menu", "https://deskview.localhost/", true},
      {"plugin:window|minimize", "main", "https://deskview.localhost/", false},
      {"plugin:notification|notify", "main", "https://app.example/", false},
      {"plugin:updater|check", "main", "https://deskview.localhost/", false},
      {"unknown_command", "main", "https://deskview.localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.window + " " + c.url);
    // Each case passes its window label as the webview label too.
    auto result = check_invoke(table, c.command, {c.window, c.window, c.url});
    EXPECT_EQ(result.has_value(), c.allowed);
    // Requiring a refused result keeps error() from being read off a success that the check above
    // already reported.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error().display(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// "pop-1" matches the glob "pop-*" but "popup" doesn't; "other" matches no window pattern, yet the
// webview label "side" still grants.
TEST(InvokeCheck, WindowPatternsAndWebviewPatterns) {
  CapabilityTable table;
  table.manifests[kAppManifestName] = own_manifest({"go"});
  table.capabilities = {{"c", "", true, std::nullopt, {"pop-*"}, {"side"}, {"allow-go"}, std::nullopt}};
  ASSERT_TRUE(build_grants(table));
  EXPECT_TRUE(check_invoke(table, "go", {"pop-1", "pop-1", "deskview://localhost/"}));
  EXPECT_TRUE(check_invoke(table, "go", {"other", "side", "deskview://localhost/"}));
  EXPECT_FALSE(check_invoke(table, "go", {"popup", "popup", "deskview://localhost/"}));
}

TEST(FrameworkManifests, GroupsDefaultsAndSizes) {
  const auto all = framework_manifests(true, true);
  EXPECT_EQ(all.size(), 12u);
  std::size_t permissions = 0;
  for (const auto& [name, manifest] : all) {
    permissions += manifest.permissions.size();
    ASSERT_TRUE(manifest.default_set) << name;
    for (const auto& [id, record] : manifest.permissions) {
      // One command per permission, allow or deny, named after it.
      EXPECT_EQ(record.commands_allow.size() + record.commands_deny.size(), 1u) << id;
      EXPECT_TRUE(id.starts_with(record.commands_allow.empty() ? "deny-" : "allow-")) << id;
    }
    for (const auto& member : manifest.default_set->permissions)
      if (name != "core") {
        EXPECT_TRUE(manifest.permissions.contains(member)) << name << " " << member;
      }
  }
  // Summed over all 12 manifests.
  EXPECT_EQ(permissions, 372u);
  const auto& core = all.at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  const auto installer = framework_manifests(false, false);
  EXPECT_EQ(installer.size(), 10u);
  EXPECT_FALSE(installer.contains("notification"));
  EXPECT_FALSE(installer.contains("updater"));
}

}  // namespace
}  // namespace deskview
