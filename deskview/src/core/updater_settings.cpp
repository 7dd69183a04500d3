/*
 * Checks the shape of the updater section of a plugin settings JSON, returning an error that names
 * the first wrong field.
 */
#include "app_shared.h"

namespace deskview {

Result<void> check_updater_settings(const nlohmann::json& plugin_settings) {
  // Settings that are not an object, or have no updater section, pass: the section is optional.
  if (!plugin_settings.is_object() || !plugin_settings.contains("updater")) return {};
  const auto& updater = plugin_settings["updater"];
  auto fail = [](const char* what) { return make_error(std::string("invalid updater settings: ") + what); };
  if (!updater.is_object()) return fail("the section must be an object");
  if (!updater.contains("pubkey") || !updater["pubkey"].is_string()) return fail("`pubkey` must be a string");
  if (updater.contains("requireSignedVersion") && !updater["requireSignedVersion"].is_boolean())
    return fail("`requireSignedVersion` must be a boolean");
  if (updater.contains("windows")) {
    const auto& windows = updater["windows"];
    if (!windows.is_object()) return fail("`windows` must be an object");
    if (windows.contains("installMode")) {
      const auto& mode = windows["installMode"];
      // Only these three exact strings pass, so a case variant such as "Quiet" fails.
      if (!mode.is_string() || (mode != "basicUi" && mode != "quiet" && mode != "passive"))
        return fail("`windows.installMode` must be one of \"basicUi\", \"quiet\", \"passive\"");
    }
  }
  return {};
}

}  // namespace deskview
