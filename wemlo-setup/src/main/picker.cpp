#include "picker.h"

#include <exception>
#include <thread>

#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/utf8.h"
#include "commands.h"
#include "installer.h"
#include "texts.h"
#include "worker.h"
#include "wemlo/setup/windows_path.h"

namespace wemlo::setup {
namespace {

namespace os = deskview::os;

}  // namespace

std::optional<std::string> nearest_existing_folder(std::string_view path) {
  std::optional<std::string> candidate;
  if (!path.empty()) candidate = std::string(path);
  while (candidate) {
    if (os::is_folder(*candidate)) return candidate;
    candidate = parent_folder(*candidate);
  }
  return std::nullopt;
}

std::string apply_product_folder_rule(std::string_view chosen) {
  const std::string folder = deskview::to_valid_utf8(chosen);
  const std::string_view trimmed = without_trailing_separators(folder);
  if (!trimmed.empty() && !is_bare_drive(trimmed)) {
    const auto cut = trimmed.find_last_of("\\/");
    const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    if (equals_ascii_case_insensitive(last, texts::kProductName)) return folder;
  }
  return os::join_path(folder, texts::kProductName);
}

DialogResult show_folder_dialog(deskview::Backend& backend, const std::string& path,
                                const std::string& owner) {
  // A start folder that cannot be had leaves the choice to the system, as a failing SetFolder does.
  std::filesystem::path start;
  if (auto folder = nearest_existing_folder(path)) {
    if (auto host = os::host_path_of(*folder)) start = *host;
  }
  auto picked = backend.pick_folder(owner, start, std::string(texts::kPickerTitle), std::string(texts::kPickerOkLabel));
  if (!picked) {
    // Only a dialog that was made but could not be shown says so; every other failure is the
    // system's text as it stands.
    if (picked.error().step == deskview::FolderPickFailure::Step::show)
      return deskview::make_error(std::string(texts::kPickerShowFailedPrefix) + picked.error().error.display());
    return std::unexpected(picked.error().error);
  }
  if (!picked->folder) return std::optional<std::string>();
  auto chosen = os::windows_path_of(*picked->folder);
  // A folder without a path text of its own is a failure to get the chosen item's path.
  if (!chosen) return std::unexpected(chosen.error());
  return std::optional<std::string>(std::move(*chosen));
}

DialogResult pick_folder_on_thread(deskview::Backend& backend, const std::string& path,
                                   const std::string& owner) {
  std::optional<DialogResult> result;
  // The dialog owns its thread for its whole life; a failure on that thread ends only the thread.
  std::thread dialog([&] {
    try {
      result = show_folder_dialog(backend, path, owner);
    } catch (...) {
      result.reset();
    }
  });
  dialog.join();
  if (!result) return deskview::make_error(std::string(texts::kPickerFinishFailed));
  return *result;
}

void choose_install_directory_body(deskview::App app, deskview::Window window, std::string path,
                                   deskview::Responder responder) {
  if (auto sender = check_installer_sender(window); !sender) {
    responder.reject(sender.error());
    return;
  }
  auto owner = window.native_handle();
  if (!owner) {
    responder.reject(owner.error());
    return;
  }
  StatusHandle status = app.state<Installer>().status;
  const bool claimed = status->with([](InstallStatus& s) {
    if (s.busy || s.phase == Phase::progress || s.phase == Phase::done) return false;
    s.busy = true;
    return true;
  });
  if (!claimed) {
    responder.reject(std::string(texts::kPickerBusy));
    return;
  }

  // The blocking task hands its outcome back to the runtime, so no async worker waits while the
  // dialog is open.
  app.runtime().spawn_blocking([app, path = std::move(path), owner = std::move(*owner), status, responder] {
    std::optional<DialogResult> outcome;
    try {
      outcome = pick_folder_on_thread(app.backend(), path, owner);
    } catch (...) {
      outcome.reset();
    }
    app.runtime().spawn([outcome = std::move(outcome), status, responder] {
      status->with([](InstallStatus& s) { s.busy = false; });
      if (!outcome)
        responder.reject(std::string(texts::kPickerOpenFailed));
      else if (!*outcome)
        responder.reject(outcome->error());
      else if (!**outcome)
        responder.resolve(nullptr);
      else
        responder.resolve(apply_product_folder_rule(***outcome));
    });
  });
}

}  // namespace wemlo::setup
