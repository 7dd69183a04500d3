/*
 * Ties one application together: AppBuilder gathers handlers, facilities and a backend, and
 * build() moves them into a new AppShared, claims the facilities in registration order, starts the
 * runtime and backend, and posts the setup hook as the loop's first task. App is a cheap handle
 * over that shared state. run() makes the calling thread the main thread by running the asio loop
 * until exit() stops it, then shuts the backend down and ends the process. Work from other threads
 * reaches the program through AppShared::post, so it runs on the loop thread.
 */
#include "deskview/app.h"

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "app_shared.h"
#include "deskview/backend.h"
#include "deskview/os/memory.h"
#include "deskview/os/paths.h"
#include "texts.h"

namespace deskview {

// --- AppShared ----------------------------------------------------------------------------------

AppShared::AppShared(EmbeddedConfig cfg, std::shared_ptr<StateRegistry> registry)
    : config(std::move(cfg)), states(std::move(registry)) {}

AppShared::~AppShared() {
  // The listener and the backend report into this object: both stop before anything goes.
  single_instance.reset();
  // The backend is null when build() failed before handing it over or after a failed start, so
  // shutdown is only called on one that started.
  if (backend) backend->shutdown();
  backend.reset();
  // The runtime goes last, after nothing is left that reports into this object.
  runtime.reset();
}

// A shared_ptr is returned so the record stays alive for the caller after the lock is released,
// even if the window is removed meanwhile.
std::shared_ptr<WindowRecord> AppShared::find_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

// Linear scan: with duplicate ids the first registered tray wins.
std::shared_ptr<TrayRecord> AppShared::find_tray(const std::string& id) const {
  std::lock_guard lock(trays_mutex);
  for (const auto& tray : trays)
    if (tray->settings.id == id) return tray;
  return nullptr;
}

// Map and order list change under one lock, so windows() never sees a label in one and not the
// other; an unknown label is a no-op.
void AppShared::remove_window(const std::string& label) {
  std::lock_guard lock(windows_mutex);
  windows.erase(label);
  std::erase(window_order, label);
}

// Callable from any thread; the task runs on whichever thread runs io, which is the main thread
// once run_until_exit has started.
void AppShared::post(std::function<void()> task) { asio::post(io, std::move(task)); }

// --- App ----------------------------------------------------------------------------------------

App::App(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}

const EmbeddedConfig& App::config() const { return shared_->config; }

StateRegistry& App::states() const { return *shared_->states; }

// Either step's error is passed on unchanged; on success the path is the local app-data folder
// joined with the configured identifier.
Result<std::filesystem::path> App::local_data_dir() const {
  auto folder = os::known_folder_path(os::KnownFolder::local_app_data);
  if (!folder) return std::unexpected(folder.error());
  auto host = os::host_path_of(os::join_path(*folder, shared_->config.identifier));
  if (!host) return std::unexpected(host.error());
  return *host;
}

// Existence is checked only now: the returned Window holds just the label and may outlive the
// window's record.
std::optional<Window> App::get_window(std::string_view label) const {
  if (!shared_->find_window(std::string(label))) return std::nullopt;
  return detail::CoreAccess::window(shared_, std::string(label));
}

// Labels are copied under the lock and handles built outside it, so no lock is held while Window
// objects are made.
std::vector<Window> App::windows() const {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(shared_->windows_mutex);
    labels = shared_->window_order;
  }
  std::vector<Window> out;
  for (auto& label : labels) out.push_back(detail::CoreAccess::window(shared_, std::move(label)));
  return out;
}

std::optional<TrayIcon> App::tray_by_id(std::string_view id) const {
  if (!shared_->find_tray(std::string(id))) return std::nullopt;
  // The handle carries only the id; the tray record is looked up again on each use.
  return TrayIcon(std::string(id));
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  // The lambda captures by reference, so the backend query is made through run_on_main and its
  // Result returned as is.
  return run_on_main([&] { return shared_->backend->primary_monitor(); });
}

Result<std::optional<Monitor>> App::monitor_from_point(double x, double y) const {
  return run_on_main([&] { return shared_->backend->monitor_from_point(x, y); });
}

Result<std::vector<Monitor>> App::available_monitors() const {
  return run_on_main([&] { return shared_->backend->monitors(); });
}

// The flag is set before stopping the loop, so an exit() that comes before run() still ends it:
// exit(3) then run() restarts io, skips io.run() and returns 3.
void App::exit(int code) {
  shared_->exit_code = code;
  shared_->exit_requested = true;
  shared_->io.stop();
}

void App::post(std::function<void()> task) const { shared_->post(std::move(task)); }

bool App::is_main_thread() const { return shared_->on_main_thread(); }

Runtime& App::runtime() const { return *shared_->runtime; }

Backend& App::backend() const { return *shared_->backend; }

// Recording the thread here is what on_main_thread() compares against.
int App::run_until_exit() {
  shared_->main_thread = std::this_thread::get_id();
  // restart() is needed because a previous stop() leaves the context stopped; the work guard in
  // AppShared keeps run() from returning while the queue is empty.
  shared_->io.restart();
  if (!shared_->exit_requested) shared_->io.run();
  // Clearing the flag lets the loop be run again after an earlier exit.
  shared_->exit_requested = false;
  return shared_->exit_code;
}

void App::run() {
  const int code = run_until_exit();
  if (shared_->backend) shared_->backend->shutdown();
  // Other threads (runtime pools, the update thread) may still run: no destructors of statics.
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, so stdio buffers are flushed first or
  // buffered output would be lost.
  std::_Exit(code);
}

// --- AppBuilder ---------------------------------------------------------------------------------

struct AppBuilder::Registrations {
  enum class Facility { single_instance, updater, notifications };
  // Every call appends, duplicates included, and build() handles each entry in this order.
  std::vector<Facility> facilities;
  SecondInstanceHandler on_second_instance;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowEventHandler window_event_handler;
  EngineLostHandler engine_lost_handler;
  WindowLostHandler window_lost_handler;
  std::unique_ptr<Backend> backend;
};

// The state registry exists from construction so states can be added before build(), which shares
// it with AppShared.
AppBuilder::AppBuilder() : registrations_(std::make_unique<Registrations>()), states_(std::make_shared<StateRegistry>()) {}
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler on_second_instance) {
  // A later call replaces the handler but still adds another entry.
  registrations_->on_second_instance = std::move(on_second_instance);
  registrations_->facilities.push_back(Registrations::Facility::single_instance);
  return *this;
}

AppBuilder& AppBuilder::updater() {
  registrations_->facilities.push_back(Registrations::Facility::updater);
  return *this;
}

AppBuilder& AppBuilder::notifications() {
  registrations_->facilities.push_back(Registrations::Facility::notifications);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  registrations_->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  registrations_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  registrations_->window_event_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_engine_lost(EngineLostHandler handler) {
  registrations_->engine_lost_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_window_lost(WindowLostHandler handler) {
  registrations_->window_lost_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> backend) {
  registrations_->backend = std::move(backend);
  return *this;
}

Result<App> AppBuilder::build(EmbeddedConfig config) {
  // Packaged answers are decoded into a new buffer each, megabytes at a time.
  os::reuse_large_allocations();
  // Callbacks below capture the raw pointer; they rely on the destructor stopping the listener and
  // backend before the object goes.
  auto shared = std::make_shared<AppShared>(std::move(config), states_);
  AppShared* raw = shared.get();
  shared->invoke_handler = std::move(registrations_->invoke_handler);
  shared->setup_hook = std::move(registrations_->setup);
  shared->window_event_handler = std::move(registrations_->window_event_handler);
  shared->engine_lost_handler = std::move(registrations_->engine_lost_handler);
  shared->window_lost_handler = std::move(registrations_->window_lost_handler);

  // Registered facilities, in registration order; the first failure ends the build.
  for (auto facility : registrations_->facilities) {
    switch (facility) {
      case Registrations::Facility::single_instance: {
        // The claim yields an error, a HandedOver result, or an InstanceServer that now owns the
        // instance.
        auto claimed = os::claim_instance(raw->config.identifier);
        if (!claimed) return std::unexpected(claimed.error());
        if (std::holds_alternative<os::HandedOver>(*claimed)) {
          // A later launch ends here, before any window or tray icon exists.
          std::fflush(nullptr);
          std::_Exit(0);
        }
        shared->single_instance = std::move(std::get<std::unique_ptr<os::InstanceServer>>(*claimed));
        // Every hand-over shows up on the main thread; what it carries decides nothing here.
        shared->single_instance->serve([raw, handler = registrations_->on_second_instance](
                                           os::HandOver hand_over, std::function<void()> answer) {
          raw->post([raw, handler, hand_over = std::move(hand_over), answer = std::move(answer)]() mutable {
            if (handler) {
              App app = detail::CoreAccess::app(raw->shared_from_this());
              handler(app, std::move(hand_over.args), std::move(hand_over.working_dir));
            }
            // The answer is sent after the handler returns, and also when no handler was
            // registered, so the later launch is always answered.
            answer();
          });
        });
        break;
      }
      case Registrations::Facility::updater:
        // The facility itself lives in the program; the framework's part is refusing a build whose
        // updater section it could not take.
        if (auto checked = check_updater_settings(shared->config.plugin_settings); !checked)
          return std::unexpected(checked.error());
        break;
      case Registrations::Facility::notifications:
        shared->notifications = true;
        break;
    }
  }

  // hardware_concurrency() may return 0; the bounds give 2 threads then, 4 on four cores and 8 on
  // sixteen.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  shared->runtime = std::make_unique<Runtime>(std::min(cores, 8u), 8);
  shared->sink = std::make_unique<CoreSink>(raw);
  shared->backend = std::move(registrations_->backend);
  // Returning here destroys AppShared, whose destructor copes with the null backend.
  if (!shared->backend) return make_error("no webview backend available");
  if (auto started = shared->backend->start(*shared->sink); !started) {
    // Resetting stops the destructor from calling shutdown on it.
    shared->backend.reset();  // never started: nothing to shut down
    return std::unexpected(started.error());
  }
  // Identity is set only once the backend has started.
  shared->backend->set_identity(shared->config.product_name, shared->config.default_window_icon);

  // The setup hook is the first thing the loop runs.
  raw->post([raw] {
    if (raw->setup_hook) {
      App app = detail::CoreAccess::app(raw->shared_from_this());
      // A failing setup hook is fatal; setup_done is still sent when no hook was registered.
      if (auto result = raw->setup_hook(app); !result) fatal(texts::setup_failed(result.error().display()));
    }
    if (raw->backend) raw->backend->setup_done();
  });
  return detail::CoreAccess::app(std::move(shared));
}

}  // namespace deskview
