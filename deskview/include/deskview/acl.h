#pragma once
// Capability tables and the invoke check: which page may call which command.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/error.h"
#include "deskview/url.h"

namespace deskview {

struct CapabilityRecord {
  std::string identifier;
  std::string description;
  bool local = false;  // covers pages on the local app origin
  std::optional<std::vector<std::string>> remote_urls;  // URL patterns
  std::vector<std::string> windows;                     // window-label patterns ("*" wildcard)
  std::vector<std::string> webviews;                    // webview-label patterns
  std::vector<std::string> permissions;  // "allow-x" (own manifest) or "group:allow-x"
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionRecord {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

struct PermissionSetRecord {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::map<std::string, PermissionRecord> permissions;
  std::map<std::string, PermissionSetRecord> permission_sets;
  std::optional<PermissionSetRecord> default_set;
};

inline constexpr const char* kAppManifestName = "__app-acl__";

struct CommandGrant {
  enum class Context { local, remote };
  Context context = Context::local;
  std::optional<std::string> url_pattern;  // remote only
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct CapabilityTable {
  std::vector<CapabilityRecord> capabilities;
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> grants;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

// Resolves capabilities into command grants, in capability order then permission order.
// Fails on a permission no manifest holds.
Result<void> build_grants(CapabilityTable& table);

// The framework's manifests of its built-in command groups and plugins ("core", "core:app",
// "core:window", ..., "notification", "updater"): an allow and a deny permission per command and
// a default set per group. Programs add them to their tables and grant none.
std::map<std::string, PermissionManifest> framework_manifests(bool with_notification, bool with_updater);

// The name of a command's permission: `prefix` ("allow", "deny"), "-", and the command with "_"
// written as "-" ("allow-window-control").
std::string permission_name(std::string_view prefix, std::string_view command);

// A program's own manifest (kAppManifestName) for its commands: for each, an allow permission
// listing it among the commands allowed and a deny permission listing it among the commands
// denied, without descriptions; no permission sets and no default set.
PermissionManifest app_command_manifest(std::span<const std::string_view> commands);

// Who is calling: known by the framework, never taken from the page.
struct CallerContext {
  std::string window_label;
  std::string webview_label;
  std::string page_url;  // the calling frame's URL at call time
};

// The invoke check. Own commands are named bare ("window_control"); framework and plugin commands
// with their prefix ("plugin:window|minimize"). Fails with "Command X not allowed by ACL".
Result<void> check_invoke(const CapabilityTable& table, std::string_view command, const CallerContext& caller);

}  // namespace deskview
