/*
 * Answers the installer window's commands. handle_installer_command hands choose_install_directory
 * to a task on the runtime and runs the five others through run_sync_command, whose result answer
 * passes to the responder; any other command returns false so other handlers can take it. Each
 * command checks that it comes from the main window on an allowed origin. The install status is
 * shared with the installation thread and is read or changed only inside status->with.
 * start_install claims the attempt there before it starts that thread.
 */
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "deskview/app.h"
#include "deskview/origin.h"
#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/os/process.h"
#include "picker.h"
#include "texts.h"
#include "window.h"
#include "worker.h"
#include "wemlo/setup/file_digest.h"
#include "wemlo/setup/install_dir.h"
#include "wemlo/setup/installation_lookup.h"

namespace wemlo::setup {
namespace {

namespace os = deskview::os;

CommandResult fail_with(std::string_view text) { return deskview::make_error(std::string(text)); }

template <class T>
CommandResult from_framework(const deskview::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

CommandResult window_action(deskview::Window& window, const std::string& action) {
  if (action == "drag") return from_framework(window.start_dragging());
  if (action == "minimize") return from_framework(window.minimize());
  if (action == "close") {
    deskview::App app = window.app();
    const StatusHandle& status = app.state<Installer>().status;
    // Closing is refused while the phase is progress.
    if (status->with([](InstallStatus& s) { return s.phase == Phase::progress; }))
      return fail_with(texts::kWaitForInstallation);
    // The code follows the phase at this second look: the worker may have finished meanwhile.
    const int code = status->with([](InstallStatus& s) { return exit_code_for_phase(s.phase); });
    app.exit(code);
    return nullptr;
  }
  if (action == "options_open" || action == "options_closed") {
    double height = action == "options_open" ? kOptionsOpenHeight : kWindowHeight;
    auto monitor = window.current_monitor();
    if (!monitor) return std::unexpected(monitor.error());
    // With no current monitor, the requested height stands unclamped.
    if (*monitor) {
      // The limit is in logical units: a work area 1080 high at scale 1.5 gives 720 minus the
      // margin. A NaN limit leaves the requested height.
      const double limit = (*monitor)->work_area.size.height / (*monitor)->scale_factor - kWorkAreaMargin;
      if (!std::isnan(limit)) height = std::min(height, limit);
    }
    if (auto resized = window.set_size(deskview::LogicalSize{kWindowWidth, height}); !resized)
      return std::unexpected(resized.error());
    // The window is centred again after every resize.
    return from_framework(window.center());
  }
  return fail_with(texts::kUnknownWindowAction);
}

CommandResult start_install(const Installer& installer, const std::string& path, bool shortcut) {
  // The registered folder comes first; otherwise the folder recorded in the status, if any, is
  // passed on as the one validate_install_dir lets hold files.
  std::optional<std::string> reusable = registered_install_dir();
  if (!reusable) reusable = installer.status->with([](InstallStatus& s) { return s.install_dir; });

  auto folder = validate_install_dir(path, installer.local_app_data,
                                     reusable ? std::optional<std::string_view>(*reusable) : std::nullopt);
  if (!folder) return std::unexpected(folder.error());

  // The check is decided in one call under the status lock; a refusal answers with the
  // already-started-or-done text.
  const bool accepted = installer.status->with(
      [&](InstallStatus& s) { return try_begin_attempt(s, *folder); });
  if (!accepted) return fail_with(texts::kAlreadyStartedOrDone);

  // The job holds its own status handle and the thread is detached, so the command answers at
  // once, and progress is then read through install_status.
  InstallJob job{installer.data_dir, std::move(*folder), installer.status, shortcut};
  try {
    std::thread(run_installation, std::move(job)).detach();
  } catch (const std::system_error& error) {
    // The status already says progress and nothing would ever end it.
    deskview::fatal(std::string("installation thread could not be started: ") + error.what());
  }
  return nullptr;
}

CommandResult open_installed_app(deskview::Window& window, const Installer& installer) {
  // The lock stays held from the phase check until the application has been started, so that
  // nothing can change the installation between the check of its files and the start.
  CommandResult result = installer.status->with([&](InstallStatus& s) -> CommandResult {
    // Opening is allowed only once the phase is done and a folder is recorded.
    if (s.phase != Phase::done) return fail_with(texts::kNotInstalledYet);
    if (!s.install_dir) return fail_with(texts::kAppFolderUnknown);
    nlohmann::json manifest;
    try {
      manifest = nlohmann::json::parse(app_manifest_text());
    } catch (const nlohmann::json::exception& error) {
      return deskview::make_error(std::string(error.what()));
    }
    const std::string app = os::join_path(*s.install_dir, kAppFileName);
    auto digest = file_sha256_hex(app);
    if (!digest) return std::unexpected(digest.error());
    std::string expected;
    // A manifest without a string app_sha256 leaves expected empty, which no hex digest equals, so
    // opening is refused.
    if (auto it = manifest.find("app_sha256"); manifest.is_object() && it != manifest.end() && it->is_string())
      expected = it->get<std::string>();
    if (*digest != expected) return fail_with(texts::kAppFilesChanged);

    // The process gets host paths, both for the program and for its working directory.
    auto program = os::host_path_of(app);
    if (!program) return std::unexpected(program.error());
    auto folder = os::host_path_of(*s.install_dir);
    if (!folder) return std::unexpected(folder.error());
    os::ProcessOptions options;
    options.program = *program;
    options.working_directory = *folder;
    auto started = os::start_process(options);
    if (!started) return std::unexpected(started.error());
    // The application runs on by itself; dropping the handle does not wait for it.
    return nullptr;
  });
  // The installer exits with 0 only after the application has started; every failure leaves it
  // running and is returned.
  if (result) window.app().exit(0);
  return result;
}

void answer(deskview::Responder& responder, CommandResult result) {
  if (result)
    responder.resolve(std::move(*result));
  else
    responder.reject(std::move(result.error()));
}

// The five commands that run to completion on the main thread: arguments, sender, body.
CommandResult run_sync_command(deskview::InvokeRequest& request) {
  // Arguments are read before the sender check, so a missing argument is reported ahead of a
  // denied sender.
  const std::string& command = request.command;
  deskview::Window& window = request.window;
  if (command == "window_action") {
    auto action = deskview::arg<std::string>(request, "action");
    if (!action) return std::unexpected(action.error());
    if (auto sender = check_installer_sender(window); !sender) return std::unexpected(sender.error());
    return window_action(window, *action);
  }
  if (command == "start_install") {
    auto path = deskview::arg<std::string>(request, "path");
    if (!path) return std::unexpected(path.error());
    auto shortcut = deskview::arg<bool>(request, "shortcut");
    if (!shortcut) return std::unexpected(shortcut.error());
    if (auto sender = check_installer_sender(window); !sender) return std::unexpected(sender.error());
    return start_install(window.app().state<Installer>(), *path, *shortcut);
  }
  // The three commands without arguments share one sender check; because of the filter in
  // handle_installer_command, whatever reaches the end is open_installed_app.
  if (auto sender = check_installer_sender(window); !sender) return std::unexpected(sender.error());
  const Installer& installer = window.app().state<Installer>();
  if (command == "install_status")
    return installer.status->with([](InstallStatus& s) -> CommandResult { return install_status_report(s); });
  if (command == "installer_info") return installer_info(installer);
  return open_installed_app(window, installer);
}

}  // namespace

// For example, https on the local app host passes, but the same URL with a port, a user name or
// any password, even an empty one, does not.
bool installer_sender_allowed(std::string_view window_label, const deskview::Url& url) {
  if (window_label != "main") return false;
  if (!url.username.empty() || url.password || url.port) return false;
  if (!url.host) return false;
  if (url.scheme == "https" && *url.host == deskview::kLocalAppHost) return true;
  return url.scheme == deskview::kCustomScheme && *url.host == deskview::kCustomSchemeHost;
}

deskview::Result<void> check_installer_sender(const deskview::Window& window) {
  // A window whose URL cannot be read is refused with that error.
  auto url = window.url();
  if (!url) return std::unexpected(url.error());
  if (!installer_sender_allowed(window.label(), *url))
    return deskview::make_error(std::string(texts::kSenderDenied));
  return {};
}

nlohmann::json install_status_report(const InstallStatus& status) {
  // indeterminate is true only while in progress at the copying stage; error is null when none is
  // recorded.
  return nlohmann::json{
      {"error", status.error ? nlohmann::json(*status.error) : nlohmann::json(nullptr)},
      {"indeterminate", status.phase == Phase::progress && status.stage == texts::kStageCopying},
      {"percent", status.percent},
      {"phase", phase_name(status.phase)},
      {"stage", status.stage},
  };
}

nlohmann::json installer_info(const Installer& installer) {
  const auto registered = registered_install_dir();
  const std::string path = default_install_dir(
      installer.local_app_data, registered ? std::optional<std::string_view>(*registered) : std::nullopt);
  // defaultPath is always the local application data folder joined with "Wemlo", while path may be
  // the registered folder; installed checks for kAppFileName in path.
  return nlohmann::json{
      {"defaultPath", os::join_path(installer.local_app_data, "Wemlo")},
      {"installed", os::is_regular_file(os::join_path(path, kAppFileName))},
      {"path", path},
      {"version", texts::kInstallerVersion},
  };
}

bool handle_installer_command(deskview::InvokeRequest& request) {
  const std::string& command = request.command;
  deskview::Window& window = request.window;

  // Runs off the calling thread: the task captures the app, window, path and responder by value,
  // and the body answers through its responder later.
  if (command == "choose_install_directory") {
    auto path = deskview::arg<std::string>(request, "path");
    // A bad path argument is rejected at once; true means the command was handled.
    if (!path) {
      request.responder.reject(path.error());
      return true;
    }
    deskview::App app = window.app();
    app.runtime().spawn([app, window, path = std::move(*path), responder = request.responder] {
      choose_install_directory_body(app, window, path, responder);
    });
    return true;
  }
  // Any other command is left to other handlers.
  if (command != "window_action" && command != "start_install" && command != "install_status" &&
      command != "installer_info" && command != "open_installed_app")
    return false;
  answer(request.responder, run_sync_command(request));
  return true;
}

}  // namespace wemlo::setup
