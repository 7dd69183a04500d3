// The release record the update site serves (UpdateManifest) and the rule a package's signature
// must meet.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "minisign.h"
#include "semver.h"
#include <deskview/url.h>
#include <deskview/error.h>

namespace wemlo::desktop {

inline constexpr std::string_view update_platform_key = "windows-x86_64";

// What the program takes from an accepted record, and the record itself as parsed.
struct Release {
  SemVer version;
  std::string version_text;  // canonical, without the leading "v"
  deskview::Url url;
  std::string signature;  // Base64 of a Minisign signature file
  nlohmann::json record;
};

// Reads a record in the release format: `version` (or `name`, not both), optional `notes`,
// optional RFC 3339 `pub_date`, and `url` and `signature` from the "windows-x86_64" entry of
// `platforms` when present, else from the top level. JSON null counts as absent. The error
// text says what is wrong; callers show their own.
deskview::Result<Release> parse_update_manifest(const nlohmann::json& record);

// RFC 3339 date-time ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5+03:00").
bool is_rfc3339_date_time(std::string_view text);

// The signature rule: a valid Minisign signature of exactly `data` under `key`, whose trusted
// comment (authenticated by the global signature), split at tabs, has a first "version:" field
// naming `version_text`.
bool signature_rule_holds(const MinisignPublicKey& key, std::string_view signature_base64,
                          std::string_view version_text, std::span<const std::uint8_t> data);

}  // namespace wemlo::desktop
