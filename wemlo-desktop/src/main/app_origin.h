#pragma once
// Which URLs the main window belongs to, and the webview filters built on that.
#include <deskview/url.h>
#include <deskview/window.h>

#include <string>

namespace wemlo::desktop {

// "https://" + connected host + "/".
std::string connected_origin();
// "https://" + connected host + "/*": every HTTPS URL on that host.
std::string connected_origin_pattern();

// The connected origin (https, the connected host, no user, password or port) or else the
// framework's local app origin. Path, query and fragment are not looked at.
bool is_app_origin(const deskview::Url& url);
// Either form of the framework's local app origin, without user, password or port.
bool is_local_app_origin(const deskview::Url& url);

// Navigation filter of the main window.
bool allow_app_navigation(const deskview::Url& url);
// New-window filter of both windows: nothing ever opens.
deskview::NewWindowAnswer refuse_new_window(const deskview::Url& url, const std::string& features);
// Permission filter of the main window: the connected application gets the engine's default
// handling, everything else is denied.
deskview::PermissionAnswer app_origin_policy(deskview::Window& window, deskview::PermissionKind kind);
// Permission filter of the tray-menu window.
deskview::PermissionAnswer deny_all_permissions(deskview::Window& window, deskview::PermissionKind kind);

// The script that tells the page whether its window is in the foreground.
std::string window_attention_script(bool active);
// Evaluates that script in the window's webview; a refusal is dropped.
void send_window_attention(deskview::Window& window, bool active);

}  // namespace wemlo::desktop
