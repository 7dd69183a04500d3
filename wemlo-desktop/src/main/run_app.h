#pragma once
// Start-up of wemlo-desktop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <deskview/app.h>
#include <deskview/backend.h>

namespace wemlo::desktop {

// The single-instance callback: a later launch only brings the main window to the front.
void on_second_instance(deskview::App& app, std::vector<std::string> args, std::string working_dir);

// Builds the embedded configuration on a thread of its own with an 8 MiB stack and waits for it.
deskview::EmbeddedConfig build_config_on_thread(const deskview::EmbeddedAssets& assets,
                                                std::pair<int, int> icon_metrics);

// Registers everything, builds the configuration and the application on the backend that
// `make_backend` gives. Fatal on failure; a second process of the same identifier hands over
// inside and ends with code 0.
deskview::App build_desktop_app(const std::function<std::unique_ptr<deskview::Backend>()>& make_backend);

// The program: build on the machine's engine (deskview/default_backend.h), then run the event
// loop. Never returns.
[[noreturn]] void run_app();

}  // namespace wemlo::desktop
