// Release records as the update site might send them, through every rule the program applies
// before it downloads anything: parse, check against the running version, the package URL's
// form, whether the attempt marker can hold the version, and the record written back for staging.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "release.h"
#include "update_client.h"
#include "update_files.h"
#include "update_site.h"
#include "updater.h"
#include "updater_config.h"

namespace {

using namespace wemlo::desktop;

// Running versions the record is compared with, oldest first.
constexpr std::string_view kRunning[] = {"0.0.1-alpha", "0.1.7", "1.0.0-rc.1", "1.0.0", "99.0.0"};

const Updater& updater_running(std::size_t i) {
  static const auto updaters = [] {
    static UpdateHost hosts[std::size(kRunning)];
    std::vector<Updater> all;
    for (std::size_t k = 0; k < std::size(kRunning); ++k) {
      hosts[k].current_version = std::string(kRunning[k]);
      auto updater = build_updater(hosts[k]);
      if (!updater) std::abort();
      all.push_back(std::move(*updater));
    }
    return all;
  }();
  return updaters[i];
}

// The package URL rule as its promise reads: nothing but the one form on the update site.
bool package_url_form(const deskview::Url& url) {
  const std::string text = url.serialize();
  const std::string prefix = "https://" + std::string(UPDATE_SITE_HOST) + "/site-assets/";
  const std::string suffix = "/Wemlo-update.exe";
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
  const std::string_view folder = std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (folder.size() != 20) return false;
  for (char c : folder)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = parse_update_json(text);
  if (!record) return 0;
  auto release = parse_update_manifest(*record);

  // Newer than a running version means newer than every older one too; an unusable record is
  // unusable whatever runs.
  bool newer_than_previous = true;
  for (std::size_t i = 0; i < std::size(kRunning); ++i) {
    const auto checked = updater_running(i).check_release(*record);
    if (checked.has_value() != release.has_value()) std::abort();
    if (!checked) continue;
    const bool newer = checked->has_value();
    if (newer && !newer_than_previous) std::abort();
    newer_than_previous = newer;
    if (newer && compare_versions((*checked)->version, *parse_semver(kRunning[i])) <= 0) std::abort();
    if (newer && (*checked)->version_text != release->version_text) std::abort();
  }
  if (!release) return 0;

  // What is accepted must be writable as the staged record and read back the same.
  auto again = parse_update_json(release->record.dump());
  if (!again || *again != *record) std::abort();
  if (!parse_semver(release->version_text)) std::abort();

  if (is_update_package_url(release->url) != package_url_form(release->url)) std::abort();
  // A version the marker can hold reads back from it as it was written; one it cannot is never
  // fetched.
  static const std::filesystem::path marker = [] {
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    const auto parent = std::filesystem::is_directory(memory, error) ? memory : std::filesystem::temp_directory_path();
    static std::filesystem::path folder;
    for (std::random_device random;;) {
      folder = parent / ("release-fuzz-" + std::to_string(random()));
      if (std::filesystem::create_directory(folder, error)) break;
      if (error) std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    });
    return folder / update_files::attempted_version;
  }();
  const std::string& version = release->version_text;
  if (!write_whole_file(marker, std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size())))
    std::abort();
  const auto read = read_limited_file(marker, max_attempted_version_bytes);
  const bool whole = read && std::string_view(reinterpret_cast<const char*>(read->data()), read->size()) == version;
  if (whole != fits_attempted_version_marker(version)) std::abort();
  return 0;
}
