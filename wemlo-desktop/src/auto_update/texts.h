// Every text the updater produces, byte for byte, defined once.
#pragma once

#include <string_view>

namespace wemlo::desktop::texts {

// Update files.
inline constexpr std::string_view update_file_unavailable = "Update file unavailable";
inline constexpr std::string_view invalid_update_file = "Invalid update file";
inline constexpr std::string_view update_file_unreadable = "Update file unreadable";
inline constexpr std::string_view update_file_too_large = "Update file too large";

// Download client.
inline constexpr std::string_view update_origin_rejected = "Update origin rejected";
inline constexpr std::string_view update_network_unavailable = "Update network unavailable";

// Check and staging.
inline constexpr std::string_view updates_not_configured = "Updates not configured";
inline constexpr std::string_view invalid_update_endpoint = "Invalid update endpoint";
inline constexpr std::string_view update_verifier_unavailable = "Update verifier unavailable";
// update_check.cpp uses this for a non-2xx manifest answer or an announced size over
// max_record_bytes. It also covers a body that is not valid JSON, and a record that cannot be
// serialized again.
inline constexpr std::string_view invalid_update_manifest = "Invalid update manifest";
inline constexpr std::string_view update_check_interrupted = "Update check interrupted";
// Used when the manifest body exceeds max_record_bytes while it is read, or when the record to
// stage serializes larger than that.
inline constexpr std::string_view update_manifest_too_large = "Update manifest too large";
// Used when check_release fails, or when the version cannot fit the attempted-version marker.
inline constexpr std::string_view update_version_rejected = "Update version rejected";
inline constexpr std::string_view invalid_update_response = "Invalid update response";
inline constexpr std::string_view update_download_interrupted = "Update download interrupted";
// Used when read_body passes max_package_bytes; a stalled or failed read uses the interrupted text
// above.
inline constexpr std::string_view update_package_too_large = "Update package too large";
inline constexpr std::string_view update_signature_rejected = "Update signature rejected";
// Used for a package under two bytes or one not starting with "MZ".
inline constexpr std::string_view invalid_update_package = "Invalid update package";
// Covers failed staging writes or renames, and an attempted-version marker that cannot be written.
inline constexpr std::string_view update_cache_unavailable = "Update cache unavailable";

// Standard-error lines.
inline constexpr std::string_view update_loop_prefix = "Wemlo update: ";
// run_update_round writes prefix, error message, suffix and a newline as one line, e.g. "Wemlo
// update: Update signature rejected; retrying in five minutes".
inline constexpr std::string_view update_loop_suffix = "; retrying in five minutes";
// report_not_installed writes this with a newline to standard error when the staged package could
// not be started.
inline constexpr std::string_view update_not_installed =
    "Wemlo update was not installed; starting the existing version";

// Update thread cannot be started: an internal failure that ends the process.
inline constexpr std::string_view update_thread_failed = "Wemlo update thread could not be started";

}  // namespace wemlo::desktop::texts
