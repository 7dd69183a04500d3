/*
 * Holds string constants only, grouped by the place that uses them. Setup, the tray handlers and
 * the window handlers refer to them by name, so changing a value changes what that place prints or
 * answers.
 */
#pragma once
// Every text wemlo-desktop's shell shows to a page, a user or standard error, defined once.
// Russian texts are what users see; English ones are diagnostics and internal failures.
#include <string_view>

namespace wemlo::desktop::texts {

// Identity.
inline constexpr std::string_view kProductName = "Wemlo";
inline constexpr std::string_view kVersion = "0.1.7";
inline constexpr std::string_view kPackageDescription = "Offline Wemlo desktop comparison prototype";
inline constexpr std::string_view kPackageName = "wemlo-desktop";

// Start-up.
inline constexpr std::string_view kConfigThreadFailed = "unable to create thread with 8MiB stack";
// Ends in ": " because the failure's own text is appended on the same line.
inline constexpr std::string_view kStartupFailed = "Wemlo desktop startup failed: ";
// Returned by setup_app when the configuration's identifier is not the compiled-in one, before
// anything is built.
inline constexpr std::string_view kWrongConfiguration =
    "Connected desktop requires its separate connected-test configuration";
// Returned when the configuration has no default window icon, which the tray icon cannot do
// without.
inline constexpr std::string_view kTrayIconMissing = "Wemlo tray icon missing";

// Windows, tray and menus.
inline constexpr std::string_view kMainWindowTitle = "Wemlo";
// Title of the hidden, frameless tray-menu window, so it is seen only where the system lists
// windows.
inline constexpr std::string_view kTrayWindowTitle = "Меню Wemlo";
inline constexpr std::string_view kTrayTooltip = "Wemlo";
// Labels of the native tray menu's "open" and "quit" items, in that order.
inline constexpr std::string_view kMenuOpen = "Открыть Wemlo";
inline constexpr std::string_view kMenuQuit = "Выйти";

// Capability descriptions.
inline constexpr std::string_view kMainControlsDescription =
    "Own window controls and message alerts; no file, shell or process plugins.";

// Page-command answers.
inline constexpr std::string_view kWindowSenderDenied = "Window sender denied";
inline constexpr std::string_view kNotificationSenderDenied = "Notification sender denied";
inline constexpr std::string_view kTraySenderDenied = "Tray sender denied";
inline constexpr std::string_view kUnknownWindowAction = "Unknown window action";
inline constexpr std::string_view kInvalidResizeDirection = "Invalid resize direction";
inline constexpr std::string_view kInvalidConnectedUrl = "Invalid connected application URL";
inline constexpr std::string_view kNotificationTextRequired = "Notification text required";
inline constexpr std::string_view kUnknownTrayAction = "Unknown tray action";

// Diagnostic line prefixes (standard error, one line each).
inline constexpr std::string_view kRestoreFailed = "Restore failed: ";
// Printed when a tray icon click fails to show the main window or to open the custom menu.
inline constexpr std::string_view kTrayActionFailed = "Tray action failed: ";
// Printed when hiding the main window on a close request fails; the window then stays open.
inline constexpr std::string_view kHideFailed = "Hide failed: ";
// Printed both when the tray-menu window cannot be built at setup and when the engine later loses
// it; in both cases the native menu is tried next.
inline constexpr std::string_view kCustomTrayUnavailable = "Custom tray menu unavailable, using native menu: ";
inline constexpr std::string_view kBundledStartupFailed = "Bundled interface startup failed: ";

// Bundled web.
inline constexpr std::string_view kManifestMissing = "Bundled UI manifest missing";
inline constexpr std::string_view kManifestInvalid = "Invalid bundled UI manifest";

// Internal invariants.
inline constexpr std::string_view kBadScaleFactor = "Wemlo window reported an invalid scale factor";

}  // namespace wemlo::desktop::texts
