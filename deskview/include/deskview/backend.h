#pragma once
// The engine behind windows, webviews, tray icons, monitors, notifications and dialogs.
//
// Two backends implement this interface: `headless` (in-memory records, for tests) and `chromium`
// (Debian's Chromium driven over its DevTools pipe). The interface is shaped for the second kind:
//
// - Operations are called on the main thread and answer Result<T>. A pipe backend sends a request
//   and waits for its answer with a time limit; its reader thread never waits for the main thread,
//   so a blocked main thread cannot deadlock it. State the engine has no query for (visibility of
//   a window the engine cannot hide, for instance) is kept by the backend itself.
// - Everything the engine reports (window events, page calls, intercepted requests, navigations,
//   permission and new-window requests, tray clicks) goes to the EventSink from whatever thread
//   the backend reads on. The sink posts the work to the main loop and answers through the reply
//   callback, which the backend may call from any thread: a request that waits for the page's or
//   the program's decision is a continuation, never a blocked reader.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deskview/error.h"
#include "deskview/geometry.h"
#include "deskview/image.h"
#include "deskview/menu.h"
#include "deskview/tray.h"
#include "deskview/webview.h"
#include "deskview/window.h"

namespace deskview {

// A request the engine is about to make, as the interception sees it.
struct EngineRequest {
  std::string method;
  std::string url;
  bool is_main_frame_document = false;
};

// Implemented by the framework core; called by backends from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;

  virtual void window_event(const std::string& label, WindowEvent event) = 0;
  // A close request: reply(true) when the framework lets the window close. It has then already
  // called destroy_window for it (and reported the window destroyed to the program); reply(false)
  // when the program refused the close and the window stays as it was.
  virtual void close_requested(const std::string& label, std::function<void(bool close)> reply) = 0;

  // A page call through window.__DESKVIEW__.invoke. `frame_url` is the URL of the calling frame as
  // the engine knows it, never anything the page sent. reply(ok, value): value is the JSON result,
  // or a JSON string holding the error text.
  virtual void invoke(const std::string& label, const std::string& frame_url, std::string command,
                      nlohmann::json args, std::function<void(bool ok, nlohmann::json value)> reply) = 0;

  // Requests of a window's webview that the framework may answer: the local app origin in both
  // forms and whatever the program's interception filters cover. reply(nullopt) leaves the request
  // to the network.
  virtual void resource_request(const std::string& label, EngineRequest request,
                                std::function<void(std::optional<WebResourceResponse>)> reply) = 0;
  // Whether a URL is one the framework wants to see in resource_request (cheap, any thread).
  virtual bool intercepts(const std::string& label, const std::string& url) const = 0;

  // The window's navigation filter: whether its top-level document may go to `url`. Asked on the
  // main thread (the filter is the program's) before every top-level navigation, the program's and
  // the page's; a backend on another thread asks through navigation().
  virtual bool allows_navigation(const std::string& label, const std::string& url) = 0;
  // A top-level navigation about to start, reported from any thread: reply(true) to let it go on.
  // The answer is allows_navigation's, given on the main thread.
  virtual void navigation(const std::string& label, const std::string& url, std::function<void(bool allow)> reply) = 0;
  virtual void new_window(const std::string& label, const std::string& url, const std::string& features) = 0;
  virtual void permission(const std::string& label, PermissionKind kind,
                          std::function<void(PermissionAnswer)> reply) = 0;

  virtual void tray_event(const TrayIconEvent& event) = 0;
  virtual void menu_event(const std::string& tray_id, const MenuEvent& event) = 0;

  // The engine behind these windows is gone (its process ended or was killed): the windows and
  // their webviews no longer exist, whatever the program decided about closing them. Reported
  // once, never for windows the framework destroyed or after shutdown().
  virtual void engine_lost(std::vector<std::string> labels) = 0;
  // One window is gone while its engine runs on: the engine destroyed it on its own (its page
  // could not be brought back, or it closed without asking), or its start failed after
  // create_window had answered. `why` says what happened. Reported once per window, never for
  // windows the framework destroyed or after shutdown().
  virtual void window_lost(const std::string& label, Error why) = 0;
};

struct FolderPick {
  std::optional<std::filesystem::path> folder;  // none: the user cancelled
};

// A folder dialog that failed, and where: before it could be shown (the dialog service, the
// dialog itself, its options), while showing it, or reading back the chosen folder. Programs word
// a dialog that could not be shown differently from the others.
struct FolderPickFailure {
  enum class Step { prepare, show, result };
  Step step = Step::show;
  Error error;
};
using FolderPickResult = std::expected<FolderPick, FolderPickFailure>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;

  // Called once by App::build, before any other operation.
  virtual Result<void> start(EventSink& sink) = 0;
  virtual void shutdown() = 0;

  // The program's setup hook has run: the windows it made at start-up are all asked for. Until
  // then a backend may hold back a window that can share an engine with a later one (an
  // in-private window, which keeps nothing of its own); operations on it wait for it meanwhile.
  virtual void setup_done() {}

  // Windows (one webview each, same label). `first_url` is the full URL of the first page.
  virtual Result<void> create_window(const WindowSettings& settings, const std::string& first_url) = 0;
  virtual Result<void> destroy_window(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> minimize(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> maximize(const std::string& label) = 0;
  virtual Result<void> unmaximize(const std::string& label) = 0;
  virtual Result<void> set_focus(const std::string& label) = 0;
  virtual Result<void> center(const std::string& label) = 0;
  virtual Result<void> start_dragging(const std::string& label) = 0;
  virtual Result<void> start_resize_dragging(const std::string& label, ResizeDirection direction) = 0;
  virtual Result<void> set_position(const std::string& label, PhysicalPosition position) = 0;
  virtual Result<void> set_size(const std::string& label, PhysicalSize size) = 0;
  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<bool> is_maximized(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_decorated(const std::string& label) = 0;
  virtual Result<bool> is_resizable(const std::string& label) = 0;
  virtual Result<bool> is_focused(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  virtual Result<std::string> native_handle(const std::string& label) = 0;

  // Webviews.
  // A request filter a program added (NativeWebview::add_web_resource_filter). The framework keeps
  // the filters itself and answers EventSink::intercepts from them; this only tells an engine that
  // must arm its interception for the pattern. The default does nothing.
  virtual Result<void> add_resource_filter(const std::string& label, const std::string& uri_pattern) {
    (void)label;
    (void)uri_pattern;
    return {};
  }
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<std::string> url(const std::string& label) = 0;
  virtual Result<void> eval(const std::string& label, std::string script) = 0;

  // Monitors.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;  // the one holding (0, 0)
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  // The system's large-icon size (what icon loading asks for); non-positive means unknown.
  virtual std::pair<int, int> icon_metrics() = 0;

  // Tray icons and native menus.
  virtual Result<void> create_menu(const Menu& menu) = 0;
  virtual Result<void> create_tray(const TraySettings& settings) = 0;
  // The icon's native menu from now on (none: the icon has no menu).
  virtual Result<void> set_tray_menu(const std::string& id, const std::optional<Menu>& menu) {
    (void)menu;
    return make_error("the tray icon " + id + " cannot change its menu here");
  }

  // Notifications, dialogs.
  // Who the program is to the desktop: the name and icon its notifications carry. Told once, by
  // App::build, before anything is shown; a backend without a notification service ignores it.
  virtual void set_identity(const std::string& app_name, const std::optional<Image>& icon) {
    (void)app_name;
    (void)icon;
  }
  virtual Result<void> show_notification(const std::string& title, const std::string& body) = 0;
  // Blocks the calling (dialog) thread until the user answers; the dialog is modal to the window
  // whose native handle is given, opens at `start` (empty: the system's choice) and shows `title`
  // and `ok_label` on its accept button (empty: the system's own).
  virtual FolderPickResult pick_folder(const std::string& owner_handle, const std::filesystem::path& start,
                                       const std::string& title, const std::string& ok_label) = 0;
};

}  // namespace deskview
