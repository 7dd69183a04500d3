/*
 * Turns the updater configuration into an Updater and carries one release from manifest to a
 * started package. build_updater reads the endpoint, which must be https, and the minisign public
 * key, and records the running version. check_release keeps only a strictly newer release. install
 * verifies the package against the key, writes it into a private temporary folder, runs the host's
 * before_exit hook, starts the package with the host's arguments and asks the host to exit. The
 * Updater keeps a pointer to the host, so the host must outlive it.
 */
#include "updater.h"

#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/os/process.h"

#include "texts.h"
#include "updater_config.h"

namespace wemlo::desktop {

// Configuration text from the test seams, when present, replaces the installed configuration.
std::optional<nlohmann::json> host_updater_config(const UpdateHost& host) {
  if (host.test_seams && host.test_seams->updater_config_text)
    return load_updater_config_text(*host.test_seams->updater_config_text);
  return load_updater_config();
}

deskview::Result<Updater> build_updater(const UpdateHost& host) {
  auto config = host_updater_config(host);
  if (!config) return deskview::make_error(std::string(texts::updates_not_configured));
  Updater updater;
  updater.host_ = &host;
  auto endpoint = deskview::parse_url((*config)["endpoint"].get_ref<const std::string&>());
  if (!endpoint || endpoint->scheme != "https")
    return deskview::make_error(std::string(texts::invalid_update_endpoint));
  updater.endpoint_ = std::move(*endpoint);
  updater.client_config_ = configure_update_client({});
  updater.client_config_.total_timeout = std::chrono::seconds(20);
  auto key = parse_minisign_public_key_base64((*config)["publicKey"].get_ref<const std::string&>());
  if (!key) return deskview::make_error(std::string(texts::update_verifier_unavailable));
  updater.key_ = *key;
  // A running version that is not semantic does not stop the build; check_release fails on it
  // instead.
  updater.current_ = parse_semver(host.current_version);
  return updater;
}

// Example: with 1.4.0 running, a manifest of 1.4.0 or 1.3.9 gives success with no release, and
// 1.5.0 gives the release.
deskview::Result<std::optional<Release>> Updater::check_release(const nlohmann::json& record) const {
  auto release = parse_update_manifest(record);
  if (!release) return std::unexpected(release.error());
  if (!current_) return deskview::make_error(std::string("running version is not a semantic version"));
  // Strictly newer only: never a reinstall, never a downgrade.
  if (compare_versions(release->version, *current_) <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

bool Updater::verify(const Release& release, std::span<const std::uint8_t> bytes) const {
  return signature_rule_holds(key_, release.signature, release.version_text, bytes);
}

std::string Updater::quote_argument(std::string_view arg) {
  const bool wrap = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
  std::string out = wrap ? "\"" : "";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(c);
    backslashes = 0;
  }
  out.append(wrap ? backslashes * 2 : backslashes, '\\');
  if (wrap) out.push_back('"');
  return out;
}

std::string Updater::launch_parameters(const std::vector<std::string>& arguments) {
  // Example: the arguments --open and a b give /S /UPDATE /R /ARGS --open "a b".
  std::string out = "/S /UPDATE /R /ARGS";
  for (const auto& a : arguments) out += " " + quote_argument(a);
  return out;
}

namespace {

// A new private folder in the temporary folder holding the package as "Wemlo-update.exe": nobody
// else can have created or can swap the file we start.
deskview::Result<std::filesystem::path> write_package_file(std::span<const std::uint8_t> bytes) {
  auto folder = deskview::os::create_private_temp_folder("wemlo-update-");
  if (!folder) return std::unexpected(folder.error());
  const std::string file = deskview::os::join_path(*folder, "Wemlo-update.exe");
  // The package is written as a new file inside the new folder; a failure here stops install
  // before anything is started.
  if (auto written = deskview::os::write_new_program(file, bytes); !written) return std::unexpected(written.error());
  auto host = deskview::os::host_path_of(file);
  if (!host) return std::unexpected(host.error());
  return *host;
}

}  // namespace

deskview::Result<void> Updater::install(const Release& release,
                                        std::span<const std::uint8_t> bytes) const {
  // Verification comes first, so unverified bytes are never written to disk.
  if (!verify(release, bytes)) return deskview::make_error(std::string(texts::update_signature_rejected));
  auto file = write_package_file(bytes);
  if (!file) return std::unexpected(file.error());
  // The hook runs before the package is started, and install does not go on until it returns.
  if (host_->before_exit) host_->before_exit();
  // "Starting the .exe" here: the file itself is started, its arguments being the Windows
  // parameter text split as the package's own command line would be.
  auto started = deskview::os::shell_open(*file, launch_parameters(host_->arguments));
  if (!started) return std::unexpected(started.error());
  // When exit_process is unset or returns, install reports success with the package already
  // started.
  if (host_->exit_process) host_->exit_process(0);
  return {};
}

}  // namespace wemlo::desktop
