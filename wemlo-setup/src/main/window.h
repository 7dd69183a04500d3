#pragma once
// The installer's one window, its webview filters and its close handling.
#include <optional>

#include "deskview/app.h"
#include "deskview/geometry.h"
#include "deskview/url.h"
#include "deskview/window.h"

namespace wemlo::setup {

inline constexpr double kWindowWidth = 640;
inline constexpr double kWindowHeight = 524;
inline constexpr double kOptionsOpenHeight = 680;
inline constexpr double kWorkAreaMargin = 40;

// The engine's developer tools: a debug build's window offers them, a release build's none.
#ifdef NDEBUG
inline constexpr bool kDeveloperTools = false;
#else
inline constexpr bool kDeveloperTools = true;
#endif

// The opening size: 640 x 524, each at most the monitor's logical work area less the margin.
deskview::LogicalSize installer_window_size(const std::optional<deskview::Monitor>& primary);

// Setup hook: creates the window `main` on the installer page.
deskview::Result<void> setup_installer_window(deskview::App& app);

// Only the page itself, on the https form of the local app origin.
bool allow_installer_navigation(const deskview::Url& url);

deskview::NewWindowAnswer refuse_installer_new_window(const deskview::Url& url, const std::string& features);

deskview::PermissionAnswer deny_installer_permission(deskview::Window& window, deskview::PermissionKind kind);

// A close request is always refused; the process exits instead with the code of the phase,
// except while an installation runs, when nothing happens at all.
void on_installer_window_event(deskview::Window& window, deskview::WindowEvent& event);

// The engine is gone, and the window with it. An installation under way is let finish (its
// worker cleans up and reports), then the installer ends with the exit code of its phase, as a
// close of the window would; it never stays without its window.
void on_installer_engine_lost(deskview::App& app);

}  // namespace wemlo::setup
