#pragma once
// What every App and Window handle of one application shares. Internal to the core.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deskview/app.h"
#include "deskview/backend.h"
#include "deskview/os/single_instance.h"

namespace deskview {

struct WindowRecord {
  WindowSettings settings;
  std::vector<std::string> resource_filters;  // "*" patterns over the whole URL
  WebResourceHandler resource_handler;
};

struct TrayRecord {
  TraySettings settings;
};

class CoreSink;

// How the core makes and opens the handles it gives out.
namespace detail {
struct CoreAccess {
  static App app(std::shared_ptr<AppShared> shared) { return App(std::move(shared)); }
  static const std::shared_ptr<AppShared>& shared(const App& app) { return app.shared_; }
  static Window window(std::shared_ptr<AppShared> shared, std::string label) {
    return Window(std::move(shared), std::move(label));
  }
};
}  // namespace detail

struct AppShared : std::enable_shared_from_this<AppShared> {
  AppShared(EmbeddedConfig cfg, std::shared_ptr<StateRegistry> registry);
  ~AppShared();

  EmbeddedConfig config;
  std::shared_ptr<StateRegistry> states;

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};

  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<CoreSink> sink;
  std::unique_ptr<Backend> backend;
  std::unique_ptr<os::InstanceServer> single_instance;

  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  WindowEventHandler window_event_handler;
  EngineLostHandler engine_lost_handler;
  WindowLostHandler window_lost_handler;
  bool notifications = false;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowRecord>> windows;
  std::vector<std::string> window_order;

  // Page calls posted to the loop and not yet taken up, per window: a page that calls faster
  // than the loop answers is refused at once rather than queued without end.
  std::mutex queued_calls_mutex;
  std::map<std::string, std::size_t> queued_calls;

  mutable std::mutex trays_mutex;
  std::vector<std::shared_ptr<TrayRecord>> trays;

  std::shared_ptr<WindowRecord> find_window(const std::string& label) const;
  std::shared_ptr<TrayRecord> find_tray(const std::string& id) const;
  void remove_window(const std::string& label);
  bool on_main_thread() const { return main_thread.load() == std::this_thread::get_id(); }
  void post(std::function<void()> task);

  // Main-thread handlers of what the backend reports.
  void dispatch_invoke(const std::string& label, const std::string& frame_url, std::string command,
                       nlohmann::json args, std::function<void(bool, nlohmann::json)> reply);
  void dispatch_window_event(const std::string& label, WindowEvent event);
  void dispatch_close_request(const std::string& label, const std::function<void(bool)>& reply);
  void dispatch_engine_lost(const std::vector<std::string>& labels);
  void dispatch_window_lost(const std::string& label, const Error& why);
  std::optional<WebResourceResponse> answer_request(const std::string& label, const EngineRequest& request);
  bool intercepts(const std::string& label, const std::string& url) const;
};

// The EventSink the backend reports to: everything is posted to the main loop.
class CoreSink final : public EventSink {
 public:
  explicit CoreSink(AppShared* app) : app_(app) {}
  void window_event(const std::string& label, WindowEvent event) override;
  void close_requested(const std::string& label, std::function<void(bool close)> reply) override;
  void invoke(const std::string& label, const std::string& frame_url, std::string command, nlohmann::json args,
              std::function<void(bool ok, nlohmann::json value)> reply) override;
  void resource_request(const std::string& label, EngineRequest request,
                        std::function<void(std::optional<WebResourceResponse>)> reply) override;
  bool intercepts(const std::string& label, const std::string& url) const override;
  bool allows_navigation(const std::string& label, const std::string& url) override;
  void navigation(const std::string& label, const std::string& url, std::function<void(bool allow)> reply) override;
  void new_window(const std::string& label, const std::string& url, const std::string& features) override;
  void permission(const std::string& label, PermissionKind kind, std::function<void(PermissionAnswer)> reply) override;
  void tray_event(const TrayIconEvent& event) override;
  void menu_event(const std::string& tray_id, const MenuEvent& event) override;
  void engine_lost(std::vector<std::string> labels) override;
  void window_lost(const std::string& label, Error why) override;

 private:
  AppShared* app_;
};

// The answer of the local app origin for a request path ("/", "/index.html?x" ...).
WebResourceResponse local_origin_response(const EmbeddedConfig& config, const Url& url);

// The updater section of the plugin settings, when present, must fit the facility.
Result<void> check_updater_settings(const nlohmann::json& plugin_settings);

}  // namespace deskview
