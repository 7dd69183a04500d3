// The compiled-in updater settings and the rule that decides whether updating is on at all.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "update_site.h"

namespace wemlo::desktop {

// The parsed EmbeddedUpdaterConfig when it is valid, nothing otherwise. Parsed on every call.
std::optional<nlohmann::json> load_updater_config();

// The same validity rule applied to a given settings text.
std::optional<nlohmann::json> load_updater_config_text(std::string_view text);

// Parses JSON as the updater reads its records: no exceptions, no comments, and at most a few
// levels of nesting, so that writing a record back can never exhaust the stack. Nothing on failure.
std::optional<nlohmann::json> parse_update_json(std::string_view text);

}  // namespace wemlo::desktop
