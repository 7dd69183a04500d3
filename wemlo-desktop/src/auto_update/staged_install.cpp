#include "staged_install.h"

#include <cstdio>
#include "deskview/os/files.h"
#include "deskview/os/paths.h"

#include "texts.h"
#include "update_client.h"
#include "update_files.h"
#include "updater_config.h"

namespace wemlo::desktop {

namespace {

// Whether anything stands at pending.json, readable or not.
bool anything_staged(const std::filesystem::path& pending) {
  const auto pending_text = deskview::os::windows_path_of(pending);
  if (!pending_text) return false;
  const auto entry = deskview::os::entry_info(*pending_text);
  return entry && *entry;
}

std::optional<nlohmann::json> read_staged_record(const std::filesystem::path& pending) {
  auto text = read_limited_file(pending, max_record_bytes);
  if (!text) return std::nullopt;
  return parse_update_json(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

// The staged record is checked again as if it had just been fetched: still a newer release, still
// from the update site, and a version the attempt marker can hold (one it could not hold would be
// installed again at every start).
std::optional<Release> staged_release_still_valid(const Updater& updater, const nlohmann::json& record) {
  auto release = updater.check_release(record);
  if (!release || !*release) return std::nullopt;
  if (!is_update_package_url((*release)->url)) return std::nullopt;
  if (!fits_attempted_version_marker((*release)->version_text)) return std::nullopt;
  return std::move(**release);
}

bool record_attempted_version(const std::filesystem::path& folder, const std::string& version) {
  return write_whole_file(folder / update_files::attempted_version,
                          std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()))
      .has_value();
}

void report_not_installed() {
  std::string line = std::string(texts::update_not_installed) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

StagedInstall install_staged_update(const UpdateHost& host, const std::filesystem::path& folder) {
  const auto pending = folder / update_files::pending_json;
  auto give_up = [&] {
    remove_update_file(pending);
    return StagedInstall::dropped;
  };

  if (!anything_staged(pending)) {
    remove_update_file(pending);
    return StagedInstall::nothing_staged;
  }
  auto record = read_staged_record(pending);
  if (!record) return give_up();
  auto updater = build_updater(host);
  if (!updater) return give_up();
  auto release = staged_release_still_valid(*updater, *record);
  if (!release) return give_up();

  // From here on the staged record is gone, whatever happens: a release reaches the installer at
  // most once.
  auto package = read_limited_file(folder / update_files::package_bin, max_package_bytes);
  remove_update_file(pending);
  if (!package) return StagedInstall::dropped;

  if (!updater->verify(*release, *package)) return StagedInstall::dropped;
  if (!record_attempted_version(folder, release->version_text)) return StagedInstall::dropped;
  if (auto installed = updater->install(*release, *package); !installed) {
    report_not_installed();
    return StagedInstall::not_installed;
  }
  return StagedInstall::handed_over;
}

}  // namespace wemlo::desktop
