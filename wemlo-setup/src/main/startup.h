#pragma once
// Start-up of wemlo-setup: the single-instance lock, the shared state, the framework's
// registrations and the embedded configuration.
#include <optional>
#include <utility>

#include "deskview/app.h"
#include "deskview/config.h"
#include "installer.h"

namespace wemlo::setup {

inline constexpr const char* kDataFolderName = "WemloInstaller";
inline constexpr const char* kLockFileName = "instance.lock";
inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

// The local application data folder, the data folder and the lock, then the state.
// None when start-up ends early (a message box has then been shown where one is due).
std::optional<Installer> prepare_installer();

// The registrations, in this order: the managed Installer, the command dispatcher, the
// setup hook and the window-event handler.
void configure_installer(deskview::AppBuilder& builder, Installer installer);

// The embedded configuration for the system's large-icon metrics, built on its own thread
// with an 8 MiB stack. Fatal when the thread cannot be made or the configuration cannot be built.
deskview::EmbeddedConfig build_installer_config(const deskview::EmbeddedAssets& assets,
                                                std::pair<int, int> icon_metrics);

// The entry function; returns only for the early endings (exit code 0).
void run_installer();

}  // namespace wemlo::setup
