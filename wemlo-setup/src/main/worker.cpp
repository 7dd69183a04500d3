#include "worker.h"

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/os/system.h"
#include "deskview/utf8.h"
#include "texts.h"
#include "wemlo/setup/file_digest.h"
#include "wemlo/setup/install_dir.h"
#include "wemlo/setup/installation_lookup.h"
#include "wemlo/setup/progress_journal.h"
#include "wemlo/setup/windows_path.h"

namespace wemlo::setup {
namespace {

namespace os = deskview::os;

struct StageStep {
  std::string_view state;
  std::string_view stage;
  std::uint8_t percent;
};

constexpr StageStep kStageTable[] = {
    {"checking", texts::kStageChecking, 3},       {"components", texts::kStageComponents, 8},
    {"copying", texts::kStageCopying, 15},        {"registering", texts::kStageRegistering, 82},
    {"shortcuts", texts::kStageShortcuts, 92},    {"success", texts::kStageVerifying, 97},
};

// The journal as text for one pass: a journal that cannot be read, or is not UTF-8 as a whole,
// reads as empty (the engine may be half-way through a line, or the file may be gone). So does
// one larger than any engine writes: a run appends a few lines of some forty bytes, and the
// journal is read whole every poll, so one that grew past this bound is not ours to hold in
// memory.
std::string read_journal_text(const std::string& journal_path) {
  try {
    auto file = os::InputFile::open(journal_path);
    if (!file) return {};
    // The size of what was opened, a link's target included; the read below is bounded as well,
    // for a file that grows meanwhile.
    const auto size = file->size();
    if (!size || *size > kJournalMaxBytes) return {};
    std::string text;
    std::vector<unsigned char> buffer(16384);
    for (;;) {
      auto read = file->read(buffer);
      if (!read) return {};
      if (*read == 0) break;
      if (text.size() + *read > kJournalMaxBytes) return {};
      text.append(reinterpret_cast<const char*>(buffer.data()), *read);
    }
    if (!deskview::is_valid_utf8(text)) return {};
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

struct JournalWatch {
  bool journal_success = false;
  std::optional<std::string> remembered_message;
};

// Replays every state of the pass from the first; each stage state is one short status lock.
void replay_journal(const std::vector<std::string_view>& states, const StatusHandle& status,
                    JournalWatch& watch) {
  for (std::string_view state : states) {
    for (const StageStep& step : kStageTable) {
      if (state == step.state) set_install_progress(status, step.stage, step.percent);
    }
    if (state == "success") watch.journal_success = true;
    if (state == "app_running") watch.remembered_message = std::string(texts::kAppRunningNotClosed);
    if (state == "check_failed") watch.remembered_message = std::string(texts::kAppCheckFailed);
  }
}

std::string manifest_string(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

struct Manifest {
  std::string app_sha256;
  std::string engine_sha256;
  std::string version;
};

deskview::Result<Manifest> read_manifest(std::string_view text) {
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return deskview::make_error(std::string(error.what()));
  }
  if (!manifest.is_object()) return deskview::make_error(std::string(texts::kInvalidManifest));
  auto app = manifest.find("app_sha256");
  if (app == manifest.end() || !app->is_string() || app->get_ref<const std::string&>().size() != 64)
    return deskview::make_error(std::string(texts::kInvalidManifest));
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string())
    return deskview::make_error(std::string(texts::kInvalidVersion));
  return Manifest{app->get<std::string>(), manifest_string(manifest, "engine_sha256"),
                  version->get<std::string>()};
}

struct Session {
  std::string folder;
  std::string engine_copy;
  std::string journal;
  std::optional<os::Process> engine;
};

// Removes what the session put on disk; each step's failure is ignored.
void clean_up(Session& session) {
  session.engine.reset();
  (void)os::remove_file(session.engine_copy);
  (void)os::remove_file(session.journal);
  (void)os::remove_folder(session.folder);
}

struct EngineRunResult {
  std::int32_t exit_code = 0;
  JournalWatch watch;
};

// The engine is run from a copy in the session folder whose digest matches the manifest, beside
// an empty journal that it writes its progress to.
deskview::Result<void> prepare_session_files(const Manifest& manifest,
                                             const WorkerSurroundings& surroundings,
                                             Session& session) {
  session.engine_copy = os::join_path(session.folder, kEngineFileName);
  session.journal = os::join_path(session.folder, progress_journal_file_name);
  if (!surroundings.installer_path) return std::unexpected(surroundings.installer_path.error());
  const auto installer_folder = parent_folder(*surroundings.installer_path);
  if (!installer_folder) return deskview::make_error(std::string(texts::kInstallerDirectoryMissing));
  const std::string source_engine = os::join_path(*installer_folder, kEngineFileName);

  if (auto copied = os::copy_file(source_engine, session.engine_copy); !copied)
    return deskview::make_error(std::string(texts::kPrepareFilesFailedPrefix) + copied.error().message);

  auto engine_digest = file_sha256_hex(session.engine_copy);
  if (!engine_digest) return std::unexpected(engine_digest.error());
  if (*engine_digest != manifest.engine_sha256)
    return deskview::make_error(std::string(texts::kEngineDigestMismatch));

  if (auto created = os::write_file(session.journal, ""); !created)
    return std::unexpected(created.error());
  return {};
}

deskview::Result<void> start_engine(const InstallJob& job, const std::string& session_id,
                                    Session& session) {
  os::ProcessOptions options;
  auto engine_host = os::host_path_of(session.engine_copy);
  auto folder_host = os::host_path_of(session.folder);
  if (!engine_host || !folder_host)
    return deskview::make_error(std::string(texts::kEngineStartFailedPrefix) +
                           (engine_host ? folder_host.error() : engine_host.error()).message);
  options.program = *engine_host;
  options.arguments = {"/S", "/D=" + job.target};
  options.environment = {
      {"WEMLO_INSTALL_SESSION", session_id},
      {"WEMLO_INSTALL_PROGRESS", to_windows_path(session.journal)},
      {"WEMLO_INSTALL_TARGET", to_windows_path(job.target)},
      {"WEMLO_INSTALL_DESKTOP_SHORTCUT", job.desktop_shortcut ? "1" : "0"},
  };
  options.working_directory = *folder_host;
  options.no_window = true;
  auto started = spawn_error_message(os::start_process(options));
  if (!started) return std::unexpected(started.error());
  session.engine = std::move(*started);
  return {};
}

// Follows the journal into the shared status until the engine exits.
deskview::Result<EngineRunResult> follow_engine_to_exit(const InstallJob& job,
                                                        const std::string& session_id,
                                                        Session& session) {
  EngineRunResult result;
  for (;;) {
    const std::string text = read_journal_text(session.journal);
    JournalWatch pass = result.watch;
    replay_journal(read_journal_states(text, session_id), job.status, pass);
    result.watch = pass;
    auto exited = session.engine->query_exit();
    // A failed question ends the watch with its text; the engine is left as it is.
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      result.exit_code = static_cast<std::int32_t>((*exited)->code);
      break;
    }
    std::this_thread::sleep_for(kJournalPollInterval);
  }

  // The final read decides the shorter app-running text and confirms success; it sets no stage.
  const std::string text = read_journal_text(session.journal);
  for (std::string_view state : read_journal_states(text, session_id)) {
    if (state == "app_running") result.watch.remembered_message = std::string(texts::kAppRunning);
    if (state == "success") result.watch.journal_success = true;
  }
  return result;
}

// Everything that happens inside the session folder up to the engine's exit.
deskview::Result<EngineRunResult> run_engine(const InstallJob& job, const Manifest& manifest,
                                             const std::string& session_id,
                                             const WorkerSurroundings& surroundings,
                                             Session& session) {
  if (auto prepared = prepare_session_files(manifest, surroundings, session); !prepared)
    return std::unexpected(prepared.error());
  if (auto started = start_engine(job, session_id, session); !started) return std::unexpected(started.error());
  return follow_engine_to_exit(job, session_id, session);
}

}  // namespace

nlohmann::json InstallCheckRecord::to_json() const {
  return nlohmann::json{{"appHashMatch", app_hash_match},
                        {"engineExit", engine_exit},
                        {"journalSuccess", journal_success},
                        {"registrationMatch", registration_match},
                        {"target", target},
                        {"uninstallerPresent", uninstaller_present}};
}

bool same_install_path(const std::optional<std::string>& registered, std::string_view target) {
  if (!registered) return false;
  const std::string a = deskview::to_valid_utf8(*registered);
  const std::string b = deskview::to_valid_utf8(target);
  return equals_ascii_case_insensitive(a, b);
}

deskview::Result<deskview::os::Process> spawn_error_message(
    deskview::Result<deskview::os::Process> started) {
  if (started) return started;
  return deskview::make_error(std::string(texts::kEngineStartFailedPrefix) + started.error().message);
}

std::string exit_code_message(std::int32_t exit_code) {
  return std::string(texts::kExitCodePrefix) + std::to_string(exit_code) +
         std::string(texts::kExitCodeSuffix);
}

std::optional<std::string> decide_outcome(const EngineOutcome& outcome) {
  if (outcome.exit_code == 0 && outcome.journal_success && outcome.checks_hold) return std::nullopt;
  if (outcome.exit_code != 0 || outcome.journal_success)
    return outcome.remembered_message.value_or(exit_code_message(outcome.exit_code));
  return std::string(texts::kNoConfirmation);
}

void run_installation(InstallJob job) {
  run_installation_in(std::move(job), WorkerSurroundings{app_manifest_text(), os::current_executable_path()});
}

namespace {

// The display text of what ended an attempt by an exception.
std::string exception_display_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return std::generic_category().message(ENOMEM);
  } catch (const std::system_error& failure) {
    return failure.code().message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return std::generic_category().message(EIO);
  }
}

template <class Report>
void run_attempt(InstallJob& job, const WorkerSurroundings& surroundings, Session& session, const Report& report) {
  const auto manifest = read_manifest(surroundings.manifest_text);
  if (!manifest) return report(manifest.error().message);
  const auto guid = os::new_guid();
  if (!guid) return report(guid.error().message);
  const std::string session_id = os::guid_hex(*guid);

  session.folder = os::join_path(job.data_dir, std::string(kSessionFolderPrefix) + session_id);
  if (auto created = os::create_folder(session.folder); !created) return report(created.error().message);

  auto run = run_engine(job, *manifest, session_id, surroundings, session);
  if (!run) {
    clean_up(session);
    return report(run.error().message);
  }

  InstallCheckRecord record;
  record.engine_exit = run->exit_code;
  record.journal_success = run->watch.journal_success;
  record.target = job.target;
  const std::string app = os::join_path(job.target, kAppFileName);
  const auto app_digest = file_sha256_hex(app);
  record.app_hash_match = app_digest && *app_digest == manifest->app_sha256;
  if (same_install_path(registered_install_dir(), job.target)) {
    const auto version = read_hkcu_string(uninstall_key, display_version_value);
    record.registration_match = version && *version == manifest->version;
  }
  record.uninstaller_present = os::is_regular_file(os::join_path(job.target, kUninstallerFileName));
  (void)os::write_file(os::join_path(job.data_dir, kCheckRecordFileName), record.to_json().dump());

  clean_up(session);
  report(decide_outcome(EngineOutcome{
      .exit_code = record.engine_exit,
      .journal_success = record.journal_success,
      .checks_hold = record.app_hash_match && record.registration_match && record.uninstaller_present,
      .remembered_message = run->watch.remembered_message,
  }));
}

}  // namespace

void run_installation_in(InstallJob job, const WorkerSurroundings& surroundings) {
  const auto report = [&](std::optional<std::string> failure) {
    job.status->with([&](InstallStatus& status) {
      if (failure)
        finish_attempt_failed(status, std::move(*failure));
      else
        finish_attempt_done(status);
    });
    job.status.reset();
  };
  Session session;
  // Nothing leaves the worker's thread: memory running out, or a file-system failure no step
  // expects, ends the attempt with its display text, never the installer.
  try {
    run_attempt(job, surroundings, session, report);
  } catch (...) {
    const std::string text = exception_display_text(std::current_exception());
    try {
      clean_up(session);
      if (job.status) report(text);
    } catch (...) {
    }
  }
}

}  // namespace wemlo::setup
