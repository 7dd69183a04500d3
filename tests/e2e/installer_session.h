#pragma once
// wemlo-setup running in this process on the Chromium backend: the program's own start-up
// (lock, state, registrations, configuration), its event loop on a thread of its own, and its
// page running for real. The engine it runs is the engine.exe beside this executable, which
// carries the real wemlo-desktop.
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "deskview/app.h"
#include "deskview/testing/chromium_control.h"
#include "e2e_support.h"
#include "startup.h"
#include "wemlo_setup_assets.h"

namespace wemlo::e2e {

class InstallerSession {
 public:
  // `scratch`: a folder of this run for the engine's profile and control file. `engine_control`:
  // lines for the engine stand-in's control file (see its source), or empty.
  InstallerSession(const fs::path& output, const std::string& name, const fs::path& scratch,
                   const std::string& engine_control = {}) {
    if (!engine_control.empty()) {
      const fs::path control_file = scratch / "engine-control";
      std::ofstream(control_file) << engine_control;
      setenv("WEMLO_TEST_ENGINE_CONTROL", control_file.c_str(), 1);
    }
    auto installer = wemlo::setup::prepare_installer();
    if (!installer) throw std::runtime_error("the installer did not start");
    auto [backend, control] =
        deskview::make_chromium_backend_with_control(engine_options(output, name, scratch));
    control_.emplace(std::move(control));
    deskview::AppBuilder builder;
    wemlo::setup::configure_installer(builder, std::move(*installer));
    const std::pair<int, int> icon_metrics = backend->icon_metrics();
    builder.backend(std::move(backend));
    auto app = builder.build(wemlo::setup::build_installer_config(wemlo_setup_assets(), icon_metrics));
    if (!app) throw std::runtime_error("the installer application was not built: " + app.error().display());
    app_.emplace(*app);
    exit_code_ = exit_promise_.get_future().share();
    loop_ = std::thread([this] { exit_promise_.set_value(app_->run_until_exit()); });
    page_.emplace(*control_, "main");
  }

  ~InstallerSession() {
    if (!exited(std::chrono::milliseconds(0))) app_->exit(99);
    loop_.join();
  }
  InstallerSession(const InstallerSession&) = delete;
  InstallerSession& operator=(const InstallerSession&) = delete;

  // The page has its folder from installer_info and shows the first phase.
  bool page_ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return page_->wait_for(
        "document.querySelector('.w-window')?.dataset.state === 'idle' && "
        "document.getElementById('wemlo-install-path')?.value.length > 0",
        limit);
  }
  bool phase_is(const std::string& phase, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return page_->wait_for("document.querySelector('.w-window')?.dataset.state === " + json(phase).dump(), limit);
  }

  Page& page() { return *page_; }
  deskview::App& app() { return *app_; }
  deskview::ChromiumControl& control() { return *control_; }

  bool exited(std::chrono::milliseconds wait) {
    return exit_code_.valid() && exit_code_.wait_for(wait) == std::future_status::ready;
  }
  std::optional<int> exit_code(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (!exited(wait)) return std::nullopt;
    return exit_code_.get();
  }

 private:
  std::optional<deskview::ChromiumControl> control_;
  std::optional<deskview::App> app_;
  std::promise<int> exit_promise_;
  std::shared_future<int> exit_code_;
  std::thread loop_;
  std::optional<Page> page_;
};

}  // namespace wemlo::e2e
