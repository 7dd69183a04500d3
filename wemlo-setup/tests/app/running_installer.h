/*
 * Every backend call of the installer's app goes through GatedBackend, which forwards each one
 * unchanged except pick_folder, which first waits at a DialogGate shared with the test. The event
 * loop runs on a thread of its own, and its exit code reaches tests through a promise and a
 * shared_future. Commands go through the headless driver's invoke: call waits for the answer,
 * while call_later hands back the future so a test can act while a command is pending. The
 * destructor ends the app if it is still running and reopens the gate, so the loop thread can
 * finish before it is joined.
 */
#pragma once
// The installer application running in this process on the headless backend: the real start-up
// (lock, state, registrations, configuration), its event loop on a thread of its own, and the
// driver to talk to it as its page and its window system would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "deskview/app.h"
#include "deskview/backend.h"
#include "deskview/testing/headless.h"
#include "sandbox.h"
#include "startup.h"
#include "wemlo_setup_assets.h"

namespace wemlo::setup::testing {

// Holds folder dialogs open until a test lets them go, so that what happens while one is open
// can be seen. The headless engine answers a dialog at once; everything else goes straight to it.
struct DialogGate {
  // The mutex guards every field. changed is notified when open_dialogs changes or the gate opens.
  std::mutex mutex;
  std::condition_variable changed;
  // While true, each pick_folder waits before reaching the inner backend.
  bool closed = false;
  bool throw_on_show = false;  // the dialog thread fails
  // The number of dialogs waiting at the gate right now, which tests wait on to know a call has
  // reached the dialog.
  int open_dialogs = 0;

  // No notify is needed, since waiters wait only for the gate to open or for a count to change.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  void open() {
    std::lock_guard lock(mutex);
    closed = false;
    changed.notify_all();
  }
  // Waits up to 10 s for the count to be exactly count, and gives false on timeout.
  bool wait_for_open_dialogs(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return open_dialogs == count; });
  }
};

class GatedBackend final : public deskview::Backend {
 public:
  GatedBackend(std::unique_ptr<deskview::Backend> inner, std::shared_ptr<DialogGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  // The dialog is counted as open, waits while the gate is closed, and is uncounted before
  // forwarding. So by the time a test sees the count drop, the inner pick is under way. The inner
  // call runs outside the lock. throw_on_show throws before counting, so the count stays
  // unchanged.
  deskview::FolderPickResult pick_folder(const std::string& owner, const std::filesystem::path& start,
                                         const std::string& title, const std::string& ok_label) override {
    {
      std::unique_lock lock(gate_->mutex);
      if (gate_->throw_on_show) throw std::runtime_error("dialog crashed");
      ++gate_->open_dialogs;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [&] { return !gate_->closed; });
      --gate_->open_dialogs;
      gate_->changed.notify_all();
    }
    return inner_->pick_folder(owner, start, title, ok_label);
  }

  // These members only forward to the inner backend.
  std::string name() const override { return inner_->name(); }
  deskview::Result<void> start(deskview::EventSink& sink) override { return inner_->start(sink); }
  void shutdown() override { inner_->shutdown(); }
  deskview::Result<void> create_window(const deskview::WindowSettings& s, const std::string& url) override {
    return inner_->create_window(s, url);
  }
  deskview::Result<void> destroy_window(const std::string& l) override { return inner_->destroy_window(l); }
  deskview::Result<void> show(const std::string& l) override { return inner_->show(l); }
  deskview::Result<void> hide(const std::string& l) override { return inner_->hide(l); }
  deskview::Result<void> minimize(const std::string& l) override { return inner_->minimize(l); }
  deskview::Result<void> unminimize(const std::string& l) override { return inner_->unminimize(l); }
  deskview::Result<void> maximize(const std::string& l) override { return inner_->maximize(l); }
  deskview::Result<void> unmaximize(const std::string& l) override { return inner_->unmaximize(l); }
  deskview::Result<void> set_focus(const std::string& l) override { return inner_->set_focus(l); }
  deskview::Result<void> center(const std::string& l) override { return inner_->center(l); }
  deskview::Result<void> start_dragging(const std::string& l) override { return inner_->start_dragging(l); }
  deskview::Result<void> start_resize_dragging(const std::string& l, deskview::ResizeDirection d) override {
    return inner_->start_resize_dragging(l, d);
  }
  deskview::Result<void> set_position(const std::string& l, deskview::PhysicalPosition p) override {
    return inner_->set_position(l, p);
  }
  deskview::Result<void> set_size(const std::string& l, deskview::PhysicalSize s) override {
    return inner_->set_size(l, s);
  }
  deskview::Result<deskview::PhysicalSize> inner_size(const std::string& l) override { return inner_->inner_size(l); }
  deskview::Result<deskview::PhysicalSize> outer_size(const std::string& l) override { return inner_->outer_size(l); }
  deskview::Result<deskview::PhysicalPosition> outer_position(const std::string& l) override {
    return inner_->outer_position(l);
  }
  deskview::Result<double> scale_factor(const std::string& l) override { return inner_->scale_factor(l); }
  deskview::Result<bool> is_maximized(const std::string& l) override { return inner_->is_maximized(l); }
  deskview::Result<bool> is_minimized(const std::string& l) override { return inner_->is_minimized(l); }
  deskview::Result<bool> is_visible(const std::string& l) override { return inner_->is_visible(l); }
  deskview::Result<bool> is_decorated(const std::string& l) override { return inner_->is_decorated(l); }
  deskview::Result<bool> is_resizable(const std::string& l) override { return inner_->is_resizable(l); }
  deskview::Result<bool> is_focused(const std::string& l) override { return inner_->is_focused(l); }
  deskview::Result<std::optional<deskview::Monitor>> current_monitor(const std::string& l) override {
    return inner_->current_monitor(l);
  }
  deskview::Result<std::string> native_handle(const std::string& l) override { return inner_->native_handle(l); }
  deskview::Result<void> add_resource_filter(const std::string& l, const std::string& p) override {
    return inner_->add_resource_filter(l, p);
  }
  deskview::Result<void> navigate(const std::string& l, const std::string& u) override { return inner_->navigate(l, u); }
  deskview::Result<std::string> url(const std::string& l) override { return inner_->url(l); }
  deskview::Result<void> eval(const std::string& l, std::string s) override { return inner_->eval(l, std::move(s)); }
  deskview::Result<std::vector<deskview::Monitor>> monitors() override { return inner_->monitors(); }
  deskview::Result<std::optional<deskview::Monitor>> primary_monitor() override { return inner_->primary_monitor(); }
  deskview::Result<std::optional<deskview::Monitor>> monitor_from_point(double x, double y) override {
    return inner_->monitor_from_point(x, y);
  }
  std::pair<int, int> icon_metrics() override { return inner_->icon_metrics(); }
  deskview::Result<void> create_menu(const deskview::Menu& m) override { return inner_->create_menu(m); }
  deskview::Result<void> create_tray(const deskview::TraySettings& s) override { return inner_->create_tray(s); }
  deskview::Result<void> set_tray_menu(const std::string& id, const std::optional<deskview::Menu>& m) override {
    return inner_->set_tray_menu(id, m);
  }
  deskview::Result<void> show_notification(const std::string& t, const std::string& b) override {
    return inner_->show_notification(t, b);
  }

 private:
  std::unique_ptr<deskview::Backend> inner_;
  std::shared_ptr<DialogGate> gate_;
};

// The page commands are sent from by default; call's page parameter lets a test send from another.
inline constexpr const char* kPageUrl = "https://deskview.localhost/index.html";

class RunningInstaller {
 public:
  // `before_start` may set up monitors or failures before the setup hook runs.
  explicit RunningInstaller(const std::function<void(deskview::HeadlessDriver&)>& before_start = {}) {
    // prepare_installer runs the real start-up; when it gives nothing, the constructor throws so
    // the test stops.
    auto installer = prepare_installer();
    if (!installer) throw std::runtime_error("the installer did not start");
    // The status handle is taken before the installer is moved into configure_installer.
    status_ = installer->status;
    auto [backend, driver] = deskview::make_headless_backend();
    driver_ = std::make_unique<deskview::HeadlessDriver>(driver);
    // before_start runs before the app is built, so monitors and failures set on the driver are in
    // place when the setup hook runs.
    if (before_start) before_start(*driver_);
    deskview::AppBuilder builder;
    configure_installer(builder, std::move(*installer));
    // Icon metrics are read from the headless backend before it is moved into the wrapper, because
    // the configuration needs them.
    const std::pair<int, int> icon_metrics = backend->icon_metrics();
    builder.backend(std::make_unique<GatedBackend>(std::move(backend), gate_));
    auto app = builder.build(build_installer_config(wemlo_setup_assets(), icon_metrics));
    if (!app) throw std::runtime_error(app.error().display());
    // app_ is kept so the destructor can ask the app to exit; the loop thread captures its own App
    // object from the same result.
    app_ = std::make_unique<deskview::App>(*app);
    // The future is taken before the thread starts, so exited() and exit_code() always see a valid
    // shared_future.
    exit_code_ = exit_promise_.get_future().share();
    // When run_until_exit returns, its code fulfils the promise, which makes exited() and
    // exit_code() ready.
    loop_ = std::thread([app = *app, this]() mutable { exit_promise_.set_value(app.run_until_exit()); });
    // The window is up once its first page has been navigated to.
    if (!driver_->wait_for([&] {
          const auto window = driver_->window("main");
          return window && !window->navigations.empty();
        }))
      throw std::runtime_error("the main window did not appear");
  }

  // Exits with 99 only if the loop has not already ended. It reopens the gate so a dialog held
  // there returns and the loop can finish, and only then joins.
  ~RunningInstaller() {
    if (!exited(std::chrono::milliseconds(0))) app_->exit(99);
    gate_->open();
    loop_.join();
  }

  deskview::HeadlessDriver& driver() { return *driver_; }
  const StatusHandle& status() const { return status_; }
  DialogGate& gate() { return *gate_; }

  // Waits up to 30 s; after that it answers a failed outcome with a text instead of blocking the
  // test.
  deskview::InvokeOutcome call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                               const std::string& page = kPageUrl) {
    auto future = driver_->invoke("main", page, command, std::move(args));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return {false, "no answer within 30 s"};
    return future.get();
  }
  // The future comes back unwaited, so a test can act while the command is pending, for example
  // while a dialog is held.
  std::future<deskview::InvokeOutcome> call_later(const std::string& command, nlohmann::json args) {
    return driver_->invoke("main", kPageUrl, command, std::move(args));
  }

  // The exit code the loop ended with, if it has ended within the time.
  std::optional<int> exit_code(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // A shared_future lets exit_code and exited read the same code any number of times.
    if (exit_code_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return exit_code_.get();
  }
  // A zero wait makes this a poll, as the destructor uses it.
  bool exited(std::chrono::milliseconds wait) {
    return exit_code_.valid() && exit_code_.wait_for(wait) == std::future_status::ready;
  }

 private:
  StatusHandle status_;
  // Created at member initialisation, so it exists before the constructor hands it to
  // GatedBackend; both hold it.
  std::shared_ptr<DialogGate> gate_ = std::make_shared<DialogGate>();
  std::unique_ptr<deskview::HeadlessDriver> driver_;
  std::unique_ptr<deskview::App> app_;
  std::promise<int> exit_promise_;
  std::shared_future<int> exit_code_;
  // The thread running the app's event loop; it must be joined before the other members go away.
  std::thread loop_;
};

}  // namespace wemlo::setup::testing
