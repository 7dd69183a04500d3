#pragma once
// The application: builder, handle, event loop.
//
// Life of an application: AppBuilder collects the program's registrations (managed state,
// facilities, invoke handler, setup hook, window-event handler), build() starts the facilities in
// registration order and starts the program's backend, run() runs the main loop on the calling thread,
// which from then on is the main thread. The setup hook runs once when the loop starts, before any
// window exists. Events from the backend are posted to the main loop; nothing a backend does on
// its own threads reaches program code directly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "deskview/config.h"
#include "deskview/error.h"
#include "deskview/geometry.h"
#include "deskview/invoke.h"
#include "deskview/runtime.h"
#include "deskview/state.h"
#include "deskview/tray.h"
#include "deskview/window.h"

namespace deskview {

class Backend;

using SetupHook = std::function<Result<void>(App& app)>;
// Called on the main thread once the engine behind windows was lost and those windows have been
// reported destroyed. The program decides how it ends; it must not stay without its windows.
using EngineLostHandler = std::function<void(App& app)>;
// The exit code of a program whose engine was lost and that registered no handler for it.
inline constexpr int kEngineLostExitCode = 1;
// Called on the main thread once one window is gone while the engine runs on (the engine
// destroyed it on its own, or its start failed after it was built); the window has been reported
// destroyed. Without a handler the loss of a window is taken as the loss of the engine.
using WindowLostHandler = std::function<void(App& app, const std::string& label, const Error& why)>;
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string working_dir)>;

// Shared by every App and Window handle of one application; the core's own.
struct AppShared;
namespace detail {
struct CoreAccess;
}

// A handle of the application, cheap to copy. Only the framework makes one.
class App {
 public:
  const EmbeddedConfig& config() const;

  template <class T>
  bool manage(T value) { return states().manage(std::move(value)); }
  template <class T>
  T* try_state() const { return states().try_get<T>(); }
  // Ends the process (fatal) when no value of the type is registered: that is a program bug.
  template <class T>
  T& state() const {
    if (T* value = try_state<T>()) return *value;
    fatal(std::string("managed state missing: ") + typeid(T).name());
  }

  // The per-application data folder: the local application data folder + the identifier.
  Result<std::filesystem::path> local_data_dir() const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // The tray icons, read under the list's lock.
  std::optional<TrayIcon> tray_by_id(std::string_view id) const;

  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
  Result<std::vector<Monitor>> available_monitors() const;

  // Asks the main loop to end; the process (or run_until_exit) ends with this code.
  void exit(int code);

  // Runs `task` on the main thread, later.
  void post(std::function<void()> task) const;
  // Runs `task` on the main thread and waits for it (at once when already there).
  template <class F>
  auto run_on_main(F task) const -> std::invoke_result_t<F> {
    if (is_main_thread()) return task();
    auto packaged = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(task));
    auto future = packaged->get_future();
    post([packaged] { (*packaged)(); });
    return future.get();
  }
  // The thread running the loop; before run() the thread that built the application.
  bool is_main_thread() const;

  Runtime& runtime() const;
  Backend& backend() const;

  // Runs the main loop on this thread until exit() and ends the process with the exit code.
  [[noreturn]] void run();
  // Same, but returns the exit code: for tests that drive an application in-process.
  int run_until_exit();

 private:
  friend struct detail::CoreAccess;
  explicit App(std::shared_ptr<AppShared> shared);
  StateRegistry& states() const;
  std::shared_ptr<AppShared> shared_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();

  template <class T>
  AppBuilder& manage(T value) {
    states_->manage(std::move(value));
    return *this;
  }
  // Facilities, initialised by build() in the order they were registered.
  AppBuilder& single_instance(SecondInstanceHandler on_second_instance);
  AppBuilder& updater();
  AppBuilder& notifications();

  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // What happens when the engine is lost; without a handler the application exits with
  // kEngineLostExitCode.
  AppBuilder& on_engine_lost(EngineLostHandler handler);
  // What happens when one window is lost; without a handler, what happens when the engine is.
  AppBuilder& on_window_lost(WindowLostHandler handler);
  // The engine (deskview/default_backend.h picks the machine's); build() fails without one.
  AppBuilder& backend(std::unique_ptr<Backend> backend);

  // A second process of a single-instance application hands over here and ends with code 0.
  Result<App> build(EmbeddedConfig config);

 private:
  struct Registrations;
  std::unique_ptr<Registrations> registrations_;
  std::shared_ptr<StateRegistry> states_;
};

}  // namespace deskview
