/*
 * Builds the permission manifests of the framework's own commands and turns a program's
 * capabilities into per-command grant lists, which check_invoke consults on each page call.
 * framework_manifests gives each group an allow and a deny permission per command, plus a default
 * set of the harmless ones. build_grants resolves every permission a capability lists, following
 * sets recursively, into allowed and denied commands under their invoke names. Each grant carries
 * the capability's windows, webviews and its local or remote contexts. check_invoke reads only
 * what build_grants stored, and a matching deny wins over any allow.
 */
#include "deskview/acl.h"

#include <set>

#include "deskview/origin.h"
#include "glob.h"
#include "texts.h"

namespace deskview {
namespace {

// --- the framework's own command groups --------------------------------------------------------

struct CommandEntry {
  // The command name as the manifest spells it, with underscores; permission_name turns those into
  // dashes.
  const char* name;
  bool in_default;  // read-only or harmless commands are in the group's default set
};

// One framework command group: its manifest name, the plugin part of the invoke name, and its
// commands.
struct Group {
  const char* manifest;  // "core:window", "notification", ...
  const char* plugin;    // invoke prefix: "plugin:<plugin>|<command>"
  std::vector<CommandEntry> commands;
};

// Built once on first use and kept for the program's lifetime. The core default set lists its
// groups in its own separate order.
const std::vector<Group>& core_groups() {
  static const std::vector<Group> groups = {
      {"core:app",
       "app",
       {{"version", true}, {"name", true}, {"framework_version", true}, {"identifier", true},
        {"bundle_type", true}, {"default_window_icon", false}, {"app_show", false}, {"app_hide", false},
        {"set_app_theme", false}, {"fetch_data_store_identifiers", false}, {"remove_data_store", false},
        {"exit", false}, {"restart", false}, {"set_dock_visibility", false}}},
      {"core:event", "event", {{"listen", true}, {"unlisten", true}, {"emit", true}, {"emit_to", true}}},
      {"core:image",
       "image",
       {{"new", true}, {"from_bytes", true}, {"from_path", true}, {"rgba", true}, {"size", true}}},
      {"core:menu",
       "menu",
       {{"new", true},          {"append", true},        {"prepend", true},          {"insert", true},
        {"remove", true},       {"remove_at", true},     {"items", true},            {"get", true},
        {"popup", true},        {"create_default", true}, {"set_as_app_menu", true},  {"set_as_window_menu", true},
        {"text", true},         {"set_text", true},      {"is_enabled", true},       {"set_enabled", true},
        {"set_accelerator", true}, {"is_checked", true}, {"set_checked", true},      {"set_icon", true},
        {"close", true}}},
      {"core:path",
       "path",
       {{"resolve_directory", true}, {"resolve", true}, {"normalize", true}, {"join", true}, {"dirname", true},
        {"extname", true}, {"basename", true}, {"is_absolute", true}, {"temp_dir", true}}},
      {"core:resources", "resources", {{"close", true}}},
      {"core:tray",
       "tray",
       {{"new", true}, {"get_by_id", true}, {"remove_by_id", true}, {"set_icon", true}, {"set_menu", true},
        {"set_tooltip", true}, {"set_title", true}, {"set_visible", true}, {"set_temp_dir_path", true},
        {"set_icon_as_template", true}, {"set_show_menu_on_left_click", true}, {"rect", true}}},
      {"core:webview",
       "webview",
       {{"get_all_webviews", true}, {"webview_position", true}, {"webview_size", true},
        {"create_webview", false}, {"create_webview_window", false}, {"set_webview_size", false},
        {"set_webview_position", false}, {"set_webview_focus", false}, {"set_webview_zoom", false},
        {"set_webview_background_color", false}, {"webview_close", false}, {"webview_hide", false},
        {"webview_show", false}, {"reparent", false}, {"clear_all_browsing_data", false},
        {"set_webview_auto_resize", false}, {"print", false}, {"internal_toggle_devtools", true}}},
      {"core:window",
       "window",
       {{"get_all_windows", true},
        {"scale_factor", true},
        {"inner_position", true},
        {"outer_position", true},
        {"inner_size", true},
        {"outer_size", true},
        {"is_fullscreen", true},
        {"is_minimized", true},
        {"is_maximized", true},
        {"is_focused", true},
        {"is_decorated", true},
        {"is_resizable", true},
        {"is_maximizable", true},
        {"is_minimizable", true},
        {"is_closable", true},
        {"is_visible", true},
        {"is_enabled", true},
        {"is_always_on_top", true},
        {"is_skip_taskbar", true},
        {"title", true},
        {"current_monitor", true},
        {"primary_monitor", true},
        {"monitor_from_point", true},
        {"available_monitors", true},
        {"cursor_position", true},
        {"theme", true},
        {"monitor_work_area", true},
        {"native_handle", false},
        {"create", false},
        {"center", false},
        {"request_user_attention", false},
        {"set_resizable", false},
        {"set_maximizable", false},
        {"set_minimizable", false},
        {"set_closable", false},
        {"set_title", false},
        {"maximize", false},
        {"unmaximize", false},
        {"toggle_maximize", false},
        {"internal_toggle_maximize", true},
        {"minimize", false},
        {"unminimize", false},
        {"show", false},
        {"hide", false},
        {"close", false},
        {"destroy", false},
        {"set_decorations", false},
        {"set_shadow", false},
        {"set_effects", false},
        {"set_always_on_top", false},
        {"set_always_on_bottom", false},
        {"set_content_protected", false},
        {"set_size", false},
        {"set_min_size", false},
        {"set_max_size", false},
        {"set_size_constraints", false},
        {"set_position", false},
        {"set_fullscreen", false},
        {"set_focus", false},
        {"set_focusable", false},
        {"set_enabled", false},
        {"set_skip_taskbar", false},
        {"set_cursor_grab", false},
        {"set_cursor_visible", false},
        {"set_cursor_icon", false},
        {"set_cursor_position", false},
        {"set_ignore_cursor_events", false},
        {"start_dragging", false},
        {"start_resize_dragging", false},
        {"set_progress_bar", false},
        {"set_badge_count", false},
        {"set_badge_label", false},
        {"set_overlay_icon", false},
        {"set_icon", false},
        {"set_visible_on_all_workspaces", false},
        {"set_title_bar_style", false},
        {"set_theme", false},
        {"set_background_color", false},
        {"set_transparent", false},
        {"set_in_private", false},
        {"set_traffic_light_position", false},
        {"activate", false}}},
  };
  return groups;
}

// Every notification command is in the group's default set.
const Group& notification_group() {
  static const Group group = {"notification",
                              "notification",
                              {{"notify", true},
                               {"show", true},
                               {"request_permission", true},
                               {"is_permission_granted", true},
                               {"permission_state", true},
                               {"check_permissions", true},
                               {"register_action_types", true},
                               {"register_listener", true},
                               {"cancel", true},
                               {"cancel_all", true},
                               {"get_pending", true},
                               {"get_active", true},
                               {"remove_active", true},
                               {"create_channel", true},
                               {"delete_channel", true},
                               {"list_channels", true}}};
  return group;
}

// Every updater command is in the group's default set.
const Group& updater_group() {
  static const Group group = {
      "updater", "updater", {{"check", true}, {"download", true}, {"install", true}, {"download_and_install", true}}};
  return group;
}

// For command set_size this yields "allow-set-size" and "deny-set-size". The default set lists
// only the allow identifiers of in_default commands, never a deny. emplace keeps the first record
// if an identifier repeats.
PermissionManifest manifest_of(const Group& group) {
  PermissionManifest manifest;
  PermissionSetRecord defaults{"default", std::string("Default permissions of ") + group.manifest + ".", {}};
  for (const auto& command : group.commands) {
    PermissionRecord allow{permission_name("allow", command.name),
                           std::string("Allows the ") + command.name + " command.",
                           {command.name},
                           {}};
    PermissionRecord deny{permission_name("deny", command.name),
                          std::string("Denies the ") + command.name + " command.",
                          {},
                          {command.name}};
    if (command.in_default) defaults.permissions.push_back(allow.identifier);
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  manifest.default_set = std::move(defaults);
  return manifest;
}

// The name a page invokes a manifest's command by.
std::string invoke_name(const std::string& manifest, const std::string& command) {
  // The program's own commands are invoked by their bare name.
  if (manifest == kAppManifestName) return command;
  std::string plugin = manifest;
  // "core:window" with "set_size" gives "plugin:window|set_size"; "notification" with "notify"
  // gives "plugin:notification|notify".
  if (plugin.starts_with("core:")) plugin = plugin.substr(5);
  return "plugin:" + plugin + "|" + command;
}

// record points into table.manifests and stays valid only while those manifests are left
// unchanged.
struct Resolved {
  std::string manifest;
  const PermissionRecord* record;
};

// A permission reference: "allow-x" (the program's own manifest), "group:name" or
// "group:sub:name" (the last ":" separates the manifest from the permission or set), and a bare
// group name standing for its default set.
Result<void> resolve(const CapabilityTable& table, const std::string& reference, const std::string& context,
                     std::vector<Resolved>& out, int depth) {
  // More than 16 nested sets is reported as an unknown permission, which stops sets that refer to
  // each other from recursing forever.
  if (depth > 16) return make_error(texts::permission_not_found(reference));
  std::string manifest_name, name;
  // The split is at the last colon: "core:window:allow-show" gives manifest "core:window" and name
  // "allow-show".
  if (const auto colon = reference.rfind(':'); colon != std::string::npos) {
    manifest_name = reference.substr(0, colon);
    name = reference.substr(colon + 1);
  } else if (table.manifests.contains(reference) && reference != context) {
    manifest_name = reference;
    name = "default";
  } else {
    manifest_name = context;
    name = reference;
  }
  auto manifest = table.manifests.find(manifest_name);
  if (manifest == table.manifests.end()) return make_error(texts::permission_not_found(reference));
  // Plain permissions are tried before named sets, so a permission and a set with the same name
  // resolve to the permission.
  if (auto it = manifest->second.permissions.find(name); it != manifest->second.permissions.end()) {
    out.push_back({manifest_name, &it->second});
    return {};
  }
  const PermissionSetRecord* set = nullptr;
  if (auto it = manifest->second.permission_sets.find(name); it != manifest->second.permission_sets.end())
    set = &it->second;
  else if (name == "default" && manifest->second.default_set)
    set = &*manifest->second.default_set;
  if (!set) return make_error(texts::permission_not_found(reference));
  // Members are resolved with this manifest as context, so a bare "allow-x" inside a set means
  // this manifest's own permission. Duplicates are not removed from out.
  for (const auto& member : set->permissions)
    if (auto r = resolve(table, member, manifest_name, out, depth + 1); !r) return r;
  return {};
}

// An empty pattern list matches nothing.
bool matches_any(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& p : patterns)
    if (detail::glob_match(p, label)) return true;
  return false;
}

bool grant_matches(const CommandGrant& grant, const CallerContext& caller, const std::optional<Url>& url,
                   bool local) {
  // A match on either the window label or the webview label is enough.
  if (!matches_any(grant.windows, caller.window_label) && !matches_any(grant.webviews, caller.webview_label))
    return false;
  // A local grant needs a local-origin page. A remote grant needs a parsed page URL and a stored
  // pattern that parses and matches it; the pattern is parsed again on every check.
  if (grant.context == CommandGrant::Context::local) return local;
  if (!url || !grant.url_pattern) return false;
  auto pattern = UrlPattern::parse(*grant.url_pattern);
  return pattern && pattern->matches(*url);
}

}  // namespace

// The "core" manifest holds only a default set pointing at each core group's default set, for
// example "core:path:default".
std::map<std::string, PermissionManifest> framework_manifests(bool with_notification, bool with_updater) {
  std::map<std::string, PermissionManifest> manifests;
  PermissionManifest core;
  PermissionSetRecord core_default{"default", "", {}};
  // The order the core default set lists its groups in.
  for (const char* name : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                           "core:resources", "core:menu", "core:tray"})
    core_default.permissions.push_back(std::string(name) + ":default");
  core.default_set = std::move(core_default);
  manifests.emplace("core", std::move(core));
  for (const auto& group : core_groups()) manifests.emplace(group.manifest, manifest_of(group));
  if (with_notification) manifests.emplace(notification_group().manifest, manifest_of(notification_group()));
  if (with_updater) manifests.emplace(updater_group().manifest, manifest_of(updater_group()));
  return manifests;
}

// Only underscores change: "allow" with "set_size" gives "allow-set-size".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  name += '-';
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

// The program's manifest gets allow and deny records without descriptions, and no default set.
PermissionManifest app_command_manifest(std::span<const std::string_view> commands) {
  PermissionManifest manifest;
  for (std::string_view command : commands) {
    PermissionRecord allow{permission_name("allow", command), std::nullopt, {std::string(command)}, {}};
    PermissionRecord deny{permission_name("deny", command), std::nullopt, {}, {std::string(command)}};
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  return manifest;
}

// Any invalid remote URL pattern or unresolvable permission fails the whole build. Because the
// maps are assigned only at the end, the table's previous grants then stay as they were.
Result<void> build_grants(CapabilityTable& table) {
  std::map<std::string, std::vector<CommandGrant>> grants, denied;
  for (const auto& capability : table.capabilities) {
    if (capability.remote_urls)
      for (const auto& pattern : *capability.remote_urls)
        if (!UrlPattern::parse(pattern)) return make_error(texts::invalid_url_pattern(pattern));
    for (const auto& permission : capability.permissions) {
      std::vector<Resolved> resolved;
      // Each permission a capability lists is resolved with the program's own manifest as context.
      if (auto r = resolve(table, permission, kAppManifestName, resolved, 0); !r) return r;
      auto add = [&](std::map<std::string, std::vector<CommandGrant>>& into, const std::string& command) {
        // operator[] creates the command's entry even when the capability is neither local nor
        // remote. Such an entry holds no grants and matches nothing.
        auto& list = into[command];
        if (capability.local)
          list.push_back({CommandGrant::Context::local, std::nullopt, capability.windows, capability.webviews});
        if (capability.remote_urls)
          for (const auto& pattern : *capability.remote_urls)
            list.push_back({CommandGrant::Context::remote, pattern, capability.windows, capability.webviews});
      };
      for (const auto& [manifest, record] : resolved) {
        // Allowed and denied commands are stored under their invoke names, the same form
        // check_invoke receives from a page.
        for (const auto& command : record->commands_allow) add(grants, invoke_name(manifest, command));
        for (const auto& command : record->commands_deny) add(denied, invoke_name(manifest, command));
      }
    }
  }
  table.grants = std::move(grants);
  table.denied = std::move(denied);
  return {};
}

Result<void> check_invoke(const CapabilityTable& table, std::string_view command, const CallerContext& caller) {
  const auto url = parse_url(caller.page_url);
  // A page URL that does not parse leaves url empty and local false, so no grant can match and the
  // command is refused.
  const bool local = url && is_local_origin_url(*url);
  const std::string name(command);
  auto any_match = [&](const std::map<std::string, std::vector<CommandGrant>>& map) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    for (const auto& grant : it->second)
      if (grant_matches(grant, caller, url, local)) return true;
    return false;
  };
  // A matching deny refuses the command even when a grant also matches. A command with no matching
  // grant is refused as well.
  if (any_match(table.denied) || !any_match(table.grants)) return make_error(texts::command_not_allowed(command));
  return {};
}

}  // namespace deskview
