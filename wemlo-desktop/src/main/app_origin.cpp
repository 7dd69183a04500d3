/*
 * Decides which URLs count as the application's own and builds the window filters on that.
 * is_app_origin accepts the connected HTTPS host or, through is_local_app_origin, the framework's
 * local origin. Navigation follows it exactly, while the permission policy looks only at the
 * scheme and host of the window's current URL. The attention script reaches the page as a DOM
 * event.
 */
#include "main/app_origin.h"

#include <deskview/origin.h>

#include "main/build_settings.h"

namespace wemlo::desktop {

std::string connected_origin() { return "https://" + std::string(kConnectedHost) + "/"; }

std::string connected_origin_pattern() { return "https://" + std::string(kConnectedHost) + "/*"; }

bool is_local_app_origin(const deskview::Url& url) {
  // A URL carrying a user, a password or an explicit port is refused even on the right host; e.g.
  // a local-host URL with a user name is not the app origin.
  if (!url.username.empty() || url.password || url.port) return false;
  if (!url.host) return false;
  if (url.scheme == deskview::kCustomScheme) return *url.host == deskview::kCustomSchemeHost;
  if (url.scheme == "https") return *url.host == deskview::kLocalAppHost;
  return false;
}

bool is_app_origin(const deskview::Url& url) {
  if (url.scheme == "https" && url.host && *url.host == kConnectedHost && url.username.empty() &&
      !url.password && !url.port) {
    return true;
  }
  return is_local_app_origin(url);
}

bool allow_app_navigation(const deskview::Url& url) { return is_app_origin(url); }

deskview::NewWindowAnswer refuse_new_window(const deskview::Url&, const std::string&) {
  return deskview::NewWindowAnswer::deny;
}

deskview::PermissionAnswer app_origin_policy(deskview::Window& window, deskview::PermissionKind) {
  // A window whose URL cannot be read is denied rather than given default handling.
  auto url = window.url();
  if (!url) return deskview::PermissionAnswer::deny;
  // Only the host decides here: the connected application's own requests reach the engine's
  // default handling whatever else its URL carries.
  if (url->scheme == "https" && url->host && *url->host == kConnectedHost) {
    return deskview::PermissionAnswer::default_handling;
  }
  return deskview::PermissionAnswer::deny;
}

deskview::PermissionAnswer deny_all_permissions(deskview::Window&, deskview::PermissionKind) {
  return deskview::PermissionAnswer::deny;
}

std::string window_attention_script(bool active) {
  return std::string("window.dispatchEvent(new CustomEvent('wemlo-window-attention', { detail: ") +
         (active ? "true" : "false") + " }));";
}

void send_window_attention(deskview::Window& window, bool active) {
  (void)window.eval(window_attention_script(active));
}

}  // namespace wemlo::desktop
