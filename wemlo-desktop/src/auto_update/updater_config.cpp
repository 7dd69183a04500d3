#include "updater_config.h"

namespace wemlo::desktop {

std::optional<nlohmann::json> parse_update_json(std::string_view text) {
  // Release records are a handful of levels deep; anything far deeper is not one of ours, and a
  // deep enough value would overflow the stack when the record is written back.
  constexpr int max_depth = 64;
  bool too_deep = false;
  nlohmann::json::parser_callback_t guard = [&](int depth, nlohmann::json::parse_event_t,
                                               nlohmann::json&) {
    if (depth > max_depth) too_deep = true;
    return !too_deep;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false,
                                     /*ignore_comments=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> load_updater_config_text(std::string_view text) {
  auto config = parse_update_json(text);
  if (!config) return std::nullopt;
  static const nlohmann::json null_value;
  auto member = [&](const char* key) -> const nlohmann::json& {
    if (!config->is_object()) return null_value;
    auto it = config->find(key);
    return it == config->end() ? null_value : *it;
  };
  const auto& enabled = member("enabled");
  if (!enabled.is_boolean() || !enabled.get<bool>()) return std::nullopt;
  const auto& key = member("publicKey");
  if (!key.is_string() || key.get_ref<const std::string&>().empty()) return std::nullopt;
  const auto& endpoint = member("endpoint");
  if (!endpoint.is_string() || endpoint.get_ref<const std::string&>() != UPDATE_MANIFEST_URL)
    return std::nullopt;
  return config;
}

std::optional<nlohmann::json> load_updater_config() {
  return load_updater_config_text(embedded_updater_config_text);
}

}  // namespace wemlo::desktop
