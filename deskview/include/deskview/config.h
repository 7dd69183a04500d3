#pragma once
// A program's embedded configuration: everything the framework needs to know about it, constant
// data built once at start-up.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "deskview/acl.h"
#include "deskview/assets.h"
#include "deskview/image.h"

namespace deskview {

struct EmbeddedConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_description;
  std::string package_name;
  std::string package_authors;
  std::optional<std::string> content_security_policy;
  CapabilityTable capabilities;
  nlohmann::json plugin_settings = nlohmann::json::object();
  const EmbeddedAssets* assets = nullptr;  // read-only data of the executable
  std::optional<Image> default_window_icon;
};

}  // namespace deskview
