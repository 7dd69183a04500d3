#pragma once
// Message notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
#include <chrono>
#include <optional>
#include <string>

#include "deskview/image.h"
#include "session_bus.h"

namespace deskview::desktop {

// Who sends the notifications: the application name and icon every notification carries.
struct NotifierIdentity {
  std::string app_name;
  std::optional<Image> icon;
};

// Asks the service to show one notification and waits for its answer at most `limit`; answers
// nothing on success, else the display text of the failure.
std::optional<std::string> send_notification(SessionBus& bus, const NotifierIdentity& identity, const std::string& title,
                                             const std::string& body, std::chrono::milliseconds limit);

// The body as plain text for a service that reads markup in bodies: &, < and > escaped.
std::string escape_body_markup(const std::string& body);

}  // namespace deskview::desktop
