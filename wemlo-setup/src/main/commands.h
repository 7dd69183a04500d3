#pragma once
// The installer's page commands, dispatched by name from one invoke handler.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "deskview/error.h"
#include "deskview/invoke.h"
#include "deskview/url.h"
#include "deskview/window.h"
#include "installer.h"

namespace wemlo::setup {

using CommandResult = deskview::Result<nlohmann::json>;

// The one handler of the six commands; false for any other name, which the framework then
// answers with its own unknown-command error.
bool handle_installer_command(deskview::InvokeRequest& request);

// Only the window `main` showing a page of the local app origin (either form, no user, password
// or port) may call; the URL is the window's own, never anything the page sent.
deskview::Result<void> check_installer_sender(const deskview::Window& window);
bool installer_sender_allowed(std::string_view window_label, const deskview::Url& url);

// The answers of install_status and installer_info.
nlohmann::json install_status_report(const InstallStatus& status);
nlohmann::json installer_info(const Installer& installer);

}  // namespace wemlo::setup
