#include "update_check.h"

#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include <thread>

#include "texts.h"
#include "update_files.h"
#include "updater_config.h"

namespace wemlo::desktop {
namespace {

std::unexpected<deskview::Error> fail(std::string_view text) { return deskview::make_error(std::string(text)); }

bool is_success(int status) { return status >= 200 && status <= 299; }

// Reads a body chunk by chunk, refusing an announced or actual size over `cap` before holding
// more than the cap plus one chunk.
enum class BodyError { interrupted, too_large };
std::expected<ByteBuffer, BodyError> read_body(UpdateResponse& response, std::uint64_t cap) {
  ByteBuffer body;
  // An announced length that fits is taken at its word for the first allocation only.
  if (auto hint = response.size_hint(); hint && *hint <= cap) (void)body.reserve(std::size_t(*hint));
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(BodyError::interrupted);
    if (!*chunk) return body;
    const std::size_t needed = body.size() + (*chunk)->size();
    if (needed > cap) return std::unexpected(BodyError::too_large);
    // Grow by doubling but never past the cap, so a full-size body costs the cap, not twice it.
    if (needed > body.capacity() &&
        !body.reserve(std::size_t(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(needed, 2 * body.capacity())))))
      return std::unexpected(BodyError::interrupted);
    body.append(**chunk);
  }
}

}  // namespace

deskview::Result<void> stage_update(const std::filesystem::path& folder,
                                    std::span<const std::uint8_t> package,
                                    std::string_view pending_text, StagingMove stop_after) {
  auto at = [&](std::string_view name) { return folder / name; };
  auto cache_unavailable = [] { return fail(texts::update_cache_unavailable); };
  remove_update_file(at(update_files::pending_json));
  if (stop_after == StagingMove::old_record_removed) return {};
  if (!write_whole_file(at(update_files::package_next), package)) return cache_unavailable();
  if (stop_after == StagingMove::package_written) return {};
  remove_update_file(at(update_files::package_bin));
  if (stop_after == StagingMove::old_package_removed) return {};
  if (!rename_update_file(at(update_files::package_next), at(update_files::package_bin))) return cache_unavailable();
  if (stop_after == StagingMove::package_in_place) return {};
  auto text = std::span(reinterpret_cast<const std::uint8_t*>(pending_text.data()), pending_text.size());
  if (!write_whole_file(at(update_files::pending_next), text)) return cache_unavailable();
  if (stop_after == StagingMove::record_written) return {};
  if (!rename_update_file(at(update_files::pending_next), at(update_files::pending_json))) return cache_unavailable();
  return {};
}

namespace {

// A staged update waits for the next start: there is nothing to fetch until it has been installed.
bool update_already_staged(const std::filesystem::path& folder) {
  const auto pending = deskview::os::windows_path_of(folder / update_files::pending_json);
  return pending && deskview::os::path_exists(*pending) && !deskview::os::is_folder(*pending);
}

// The manifest URL of the settings in use, before anything is asked of the network.
deskview::Result<deskview::Url> update_endpoint(const UpdateHost& host) {
  auto config = host_updater_config(host);
  if (!config) return fail(texts::updates_not_configured);
  auto endpoint = deskview::parse_url((*config)["endpoint"].get_ref<const std::string&>());
  if (!endpoint) return fail(texts::invalid_update_endpoint);
  return std::move(*endpoint);
}

// The manifest's bytes; nothing when the site answers 204 (no release to offer).
deskview::Result<std::optional<ByteBuffer>> fetch_manifest(const deskview::Url& endpoint,
                                                           const UpdateNetworkSeam* seam) {
  auto response = fetch_update_resource(endpoint, manifest_timeout, true, seam);
  if (!response) return std::unexpected(response.error());
  if (response->status() == 204) return std::nullopt;
  if (!is_success(response->status())) return fail(texts::invalid_update_manifest);
  if (auto hint = response->size_hint(); hint && *hint > max_record_bytes) return fail(texts::invalid_update_manifest);
  auto manifest = read_body(*response, max_record_bytes);
  if (!manifest)
    return fail(manifest.error() == BodyError::interrupted ? texts::update_check_interrupted
                                                           : texts::update_manifest_too_large);
  return std::optional<ByteBuffer>(std::move(*manifest));
}

// The release the manifest offers when it is newer than the running version; nothing otherwise.
deskview::Result<std::optional<Release>> newer_release(const Updater& updater, const ByteBuffer& manifest) {
  auto record = parse_update_json(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
  if (!record) return fail(texts::invalid_update_manifest);
  auto release = updater.check_release(*record);
  if (!release) return fail(texts::update_version_rejected);
  return std::move(*release);
}

// Whether the installation of this version was begun once, so that it is not fetched again. That
// rests on the marker file: a version it cannot hold could never be recognised there, and would
// bring the same package down and to the installer again at every start, so it is not fetched. A
// marker that cannot be read is no reason to stop while the next installation can write it anew (a
// regular file of any content); where it never can (a link, a folder, a pipe), the same loop would
// follow, so nothing is fetched.
deskview::Result<bool> installation_begun_before(const std::filesystem::path& folder,
                                                 const Release& release) {
  if (!fits_attempted_version_marker(release.version_text)) return fail(texts::update_version_rejected);
  const auto marker = folder / update_files::attempted_version;
  if (auto attempted = read_limited_file(marker, max_attempted_version_bytes))
    return std::string_view(reinterpret_cast<const char*>(attempted->data()), attempted->size()) ==
           release.version_text;
  if (!update_file_writable(marker)) return fail(texts::update_cache_unavailable);
  return false;
}

// The record to stage, written out before any download so that a record too large to keep costs
// no package transfer.
deskview::Result<std::string> pending_record_text(const Release& release) {
  std::string text;
  try {
    text = release.record.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(texts::invalid_update_manifest);
  }
  if (text.size() > max_record_bytes) return fail(texts::update_manifest_too_large);
  return text;
}

// The package, taken only when its signature holds and it has the form of a Windows program. The
// signature is checked once more on the very bytes that will be written.
deskview::Result<ByteBuffer> fetch_signed_package(const Updater& updater, const Release& release,
                                                  const UpdateNetworkSeam* seam) {
  auto package = [&]() -> deskview::Result<ByteBuffer> {
    auto response = fetch_update_resource(release.url, package_timeout, false, seam);
    if (!response) return std::unexpected(response.error());
    if (!is_success(response->status())) return fail(texts::invalid_update_response);
    if (auto hint = response->size_hint(); hint && *hint > max_package_bytes)
      return fail(texts::invalid_update_response);
    auto body = read_body(*response, max_package_bytes);
    if (!body)
      return fail(body.error() == BodyError::interrupted ? texts::update_download_interrupted
                                                         : texts::update_package_too_large);
    return std::move(*body);
  }();  // the connection is closed before the checks
  if (!package) return package;
  if (!updater.verify(release, *package)) return fail(texts::update_signature_rejected);
  if (package->size() < 2 || package->size() > max_package_bytes || (*package)[0] != 'M' || (*package)[1] != 'Z')
    return fail(texts::invalid_update_package);
  if (!updater.verify(release, *package)) return fail(texts::update_signature_rejected);
  return package;
}

}  // namespace

deskview::Result<void> check_for_update(const std::filesystem::path& folder,
                                        const UpdateHost& host) {
  const UpdateNetworkSeam* seam = host.test_seams ? &host.test_seams->network : nullptr;
  if (update_already_staged(folder)) return {};
  auto endpoint = update_endpoint(host);
  if (!endpoint) return std::unexpected(endpoint.error());

  auto manifest = fetch_manifest(*endpoint, seam);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return {};

  auto updater = build_updater(host);
  if (!updater) return std::unexpected(updater.error());
  auto release = newer_release(*updater, **manifest);
  if (!release) return std::unexpected(release.error());
  if (!*release) return {};

  auto begun = installation_begun_before(folder, **release);
  if (!begun) return std::unexpected(begun.error());
  if (*begun) return {};

  auto pending_text = pending_record_text(**release);
  if (!pending_text) return std::unexpected(pending_text.error());
  auto package = fetch_signed_package(*updater, **release, seam);
  if (!package) return std::unexpected(package.error());
  return stage_update(folder, *package, *pending_text);
}

std::chrono::seconds run_update_round(const std::filesystem::path& folder, const UpdateHost& host,
                                      std::FILE* err) {
  auto result = check_for_update(folder, host);
  if (result) return update_interval;
  std::string line = std::string(texts::update_loop_prefix) + result.error().message +
                     std::string(texts::update_loop_suffix) + "\n";
  // One write, so that the line is never interleaved with another thread's output.
  if (err) {
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
  }
  return update_retry_interval;
}

void run_update_loop(UpdateHost host, std::filesystem::path folder) {
  std::this_thread::sleep_for(update_first_delay);
  for (;;) std::this_thread::sleep_for(run_update_round(folder, host, stderr));
}

}  // namespace wemlo::desktop
