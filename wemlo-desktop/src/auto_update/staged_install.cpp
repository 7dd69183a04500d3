#include "staged_install.h"

#include <cstdio>
#include "deskview/os/files.h"
#include "deskview/os/paths.h"

#include "texts.h"
#include "update_client.h"
#include "update_files.h"
#include "updater_config.h"

namespace wemlo::desktop {

StagedInstall install_staged_update(const UpdateHost& host, const std::filesystem::path& folder) {
  const auto pending = folder / update_files::pending_json;
  auto give_up = [&] {
    remove_update_file(pending);
    return StagedInstall::dropped;
  };

  // 1-3.
  const auto pending_text = deskview::os::windows_path_of(pending);
  const auto entry = pending_text ? deskview::os::entry_info(*pending_text)
                                  : std::expected<std::optional<deskview::os::EntryInfo>, std::string>();
  if (!pending_text || !entry || !*entry) {
    remove_update_file(pending);
    return StagedInstall::nothing_staged;
  }
  auto text = read_limited_file(pending, max_record_bytes);
  if (!text) return give_up();
  auto record = parse_update_json(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!record) return give_up();

  // 4-6. The record is checked again as if it had just been fetched.
  auto updater = build_updater(host);
  if (!updater) return give_up();
  auto release = updater->check_release(*record);
  if (!release || !*release) return give_up();
  if (!is_update_package_url((*release)->url)) return give_up();
  // A version that the attempt marker cannot hold would be installed again at every start.
  if (!fits_attempted_version_marker((*release)->version_text)) return give_up();

  // 7-9. From here on the staged record is gone, whatever happens: a release reaches the
  // installer at most once.
  auto package = read_limited_file(folder / update_files::package_bin, max_package_bytes);
  remove_update_file(pending);
  if (!package) return StagedInstall::dropped;

  // 10-11.
  if (!updater->verify(**release, *package)) return StagedInstall::dropped;
  const auto& version = (*release)->version_text;
  if (!write_whole_file(folder / update_files::attempted_version,
                        std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size())))
    return StagedInstall::dropped;

  // 12.
  if (auto installed = updater->install(**release, *package); !installed) {
    std::string line = std::string(texts::update_not_installed) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return StagedInstall::not_installed;
  }
  return StagedInstall::handed_over;
}

}  // namespace wemlo::desktop
