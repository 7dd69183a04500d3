#pragma once
// The Chromium backend's own state and its class, shared by the files that make it up:
//   chromium_backend.cpp     the backend's life (start, shutdown), finding its windows, the page
//                            operations and the desktop's services;
//   protocol_events.cpp      the engine's events, by method, on each browser's reader thread;
//   unload_guard.cpp         the close a user asks for, answered at the unload prompt, and the
//                            navigations that pass the prompt unasked;
//   request_interception.cpp the page's requests (the navigation filter, the program's answers)
//                            and the permissions of the origin a window shows;
//   page_bindings.cpp        what the page's scripts report through their bindings;
//   window_start.cpp         starting browsers and bringing a window up in one;
//   window_placement.cpp     where a window is and in which state, through the window manager;
//   chromium_control.cpp     the test and tool handle (ChromiumControl).
//
// Threads:
// - the main thread calls the Backend operations; each waits for its protocol answers with the
//   configured time limit and never for anything that needs the main thread;
// - each browser has a reader thread that turns protocol events into EventSink calls and only
//   ever sends (interception answers, resolver calls, frame set-up), never waits.
// The sink's reply callbacks may run on any thread; they too only send.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cdp_connection.h"
#include "deskview/testing/chromium_control.h"
#include "desktop_services.h"
#include "private_profile.h"
#include "x11_windows.h"

namespace deskview {

// A window waiting for its page target: the next new page of the browser in the same kind of
// browsing context (the profile's own, or the browser's private one) is its page.
struct ChromiumClaim {
  std::string label;
  bool off_the_record = false;
};

struct ChromiumBrowser {
  std::string key;
  std::filesystem::path profile;
  // A browser started for an in-private window alone: its folder, removed when the browser is
  // retired.
  std::optional<chromium::PrivateProfile> private_profile;
  std::unique_ptr<chromium::CdpConnection> cdp;
  std::vector<ChromiumClaim> claims;  // in the order the windows were asked for
  std::set<std::string> labels;
  // The profile's own browsing context: that of the first page, which the browser opens itself.
  std::string default_context;
  // A window of the browser has shown a page of the program's to its end (its load event).
  bool page_loaded = false;
};

struct ChromiumSession {
  std::string label;
  std::string target_id;
  bool top = false;
  std::shared_ptr<ChromiumBrowser> browser;
  std::map<std::string, std::string> frame_urls;
  std::map<long, std::string> context_frames;  // execution context id -> frame id
};

struct ChromiumWindow {
  WindowSettings settings;
  std::shared_ptr<ChromiumBrowser> browser;
  std::string target_id;
  std::string session;
  // The page lives in its browser's private (off-the-record) context, which keeps nothing and
  // which the protocol's browser-wide settings (permission overrides, downloads) cannot name.
  bool off_the_record = false;
  int window_id = 0;
  std::string url;
  bool visible = true;
  // An in-private window is still coming up on its own thread, or waits for a browser to open
  // in: operations on the window wait for that (see ChromiumBackend::window).
  bool starting = false;
  // Its page runs, while the window itself is still found and placed on a thread of its own:
  // operations on the window (not on its page) wait for that.
  bool placing = false;
  // The first page, while it waits for the window's placement; a navigation of the program's
  // replaces it. Navigations of the two are sent in the order of `navigation_order`.
  std::optional<std::string> first_page;
  std::mutex navigation_order;
  bool focused = false;
  bool closing = false;
  // A close prompt of the engine is waiting for the program's decision.
  bool close_asked = false;
  // Navigations about to unload the top document, whose prompt is no close: the program's
  // (sent, neither prompted nor answered yet) and the page's own (just requested: the engine
  // prompts for it at once).
  std::vector<long> program_navigations;
  long next_navigation = 0;
  std::optional<std::chrono::steady_clock::time_point> page_navigation;
  // A step through the history, just begun: the engine prompts for it without a request of the
  // page, and it may lead to a page that makes no request (which the interception never sees).
  std::optional<std::string> traversal;
  // The empty page the window starts on is taken out of the history once a real page is shown,
  // so that no step back leads to it.
  bool history_reset = false;
  // When the page was last brought back after its process died: one that dies again soon after
  // cannot be kept.
  std::optional<std::chrono::steady_clock::time_point> brought_back;
  std::optional<PhysicalSize> inner;  // as the page last reported it
  PhysicalSize frame;                 // outer minus inner, measured once the window exists
  nlohmann::json first_bounds;        // the engine's bounds of the window as it came up
  // While hidden: where the window was and in which state, to come back to on show().
  PhysicalRect shown_bounds;
  bool minimized_hidden = false, maximized_hidden = false;
  // Where the window was, and its page's size, before it was maximised: a maximised window that is
  // hidden comes back maximised over that place, so that restoring it finds its own size again.
  std::optional<std::pair<PhysicalRect, PhysicalSize>> before_maximized;
  std::string permission_origin;  // the origin whose permission overrides were last set
  // The browser's own X window under a display, found before any operation on the window can
  // reach it; 0 headless.
  std::atomic<chromium::XWindowId> x_window{0};
};

struct ChromiumShared {
  ChromiumOptions options;
  mutable std::mutex mutex;
  std::condition_variable changed;
  EventSink* sink = nullptr;
  bool stopped = false;
  std::map<std::string, std::shared_ptr<ChromiumBrowser>> browsers;  // by profile key
  std::vector<std::thread> starters;  // threads bringing up in-private windows
  // In-private windows asked for during the program's setup, before any browser ran, with their
  // first pages: they open in the browser a later window starts (see setup_done).
  std::vector<std::pair<std::shared_ptr<ChromiumWindow>, std::string>> held;
  bool setup_done = false;
  std::map<std::string, std::shared_ptr<ChromiumWindow>> windows;
  std::map<std::string, ChromiumSession> sessions;
  std::map<std::string, ChromiumTray> trays;
  std::vector<Menu> menus;
  std::vector<std::pair<std::string, std::string>> notifications;
  // Sessions of windows the pages tried to open: every request of theirs fails.
  std::set<std::string> refused_popups;
  // The window manager's side of the windows; none when the engine runs headless.
  std::unique_ptr<chromium::X11Windows> x11;
};

namespace chromium {

using json = nlohmann::json;
using Shared = std::shared_ptr<ChromiumShared>;
using BrowserRef = std::shared_ptr<ChromiumBrowser>;

// Not awaited; a browser already gone answers `done` with an error.
void send(const BrowserRef& browser, const std::string& method, json params, const std::string& session = {},
          CdpConnection::Callback done = {});

// The empty page every window starts on.
inline constexpr const char* kEmptyPage = "data:text/html,";

// Every request of a page, from its first one, stops for the interception.
// Documents stop once more with their answer: a redirect the engine would follow to a page that
// makes no request passes no other stop.
inline json fetch_patterns() {
  return {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                    {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}})}};
}
// Every target a page opens (frames of other sites, workers) is held until it is prepared.
inline json auto_attach() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

// Where a window may be sent by the backend itself: the local app origin's custom scheme is
// served under its https form, and a scheme the engine would hand to another program is no
// place a window can show.
std::optional<std::string> engine_url(const std::string& url);

// Waits for `ready` (asked with how long it may wait each time) at most `limit`, not counting the
// time the browser's process spends stopped: a stalled browser (a busy machine, SIGSTOP) is a
// slow one, not a failed one. Answers whether `ready` held.
bool wait_patiently(const std::function<bool(std::chrono::milliseconds)>& ready, int pid, std::chrono::milliseconds limit);

// Sends the window to `url` (not awaited), known to the unload guard as the program's own.
void begin_navigation(const Shared& shared, const std::shared_ptr<ChromiumWindow>& win, const std::string& url);

// A browser's protocol events, on its reader thread: each method has its handler.
class ProtocolEvents {
 public:
  ProtocolEvents(const Shared& shared, const BrowserRef& browser) : weak_(shared), browser_(browser) {}

  void operator()(const std::string& method, const json& params, const std::string& session) const;

  using Handler = void (*)(const Shared&, const BrowserRef&, const json& params, const std::string& session);

 private:
  // Of the browser itself (no session): page targets coming and going. protocol_events.cpp
  static void page_attached(const Shared&, const BrowserRef&, const json& params, const std::string&);
  static void page_detached(const Shared&, const BrowserRef&, const json& params, const std::string&);
  // Of a page's session. protocol_events.cpp
  static void child_attached(const Shared&, const BrowserRef&, const json& params, const std::string& parent);
  static void child_detached(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void context_created(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void context_destroyed(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void contexts_cleared(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void frame_navigated(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void navigated_within_document(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void frame_detached(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void load_event_fired(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void window_open(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void page_crashed(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void frame_url(const Shared&, const BrowserRef&, const std::string& session, const std::string& frame,
                        const std::string& url, const std::string& security_origin);
  // unload_guard.cpp
  static void dialog_opening(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void frame_requested_navigation(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void frame_started_navigating(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static std::shared_ptr<ChromiumWindow> top_window(ChromiumShared& shared, const std::string& session,
                                                    const std::string& frame);
  // request_interception.cpp
  static void request_paused(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void ask_permissions(const Shared&, const BrowserRef&, const std::string& label, const std::string& origin);
  static void ask_navigation_filter(EventSink& sink, const std::string& label, const std::string& url,
                                    std::function<void(bool allow)> reply);
  // page_bindings.cpp
  static void binding_called(const Shared&, const BrowserRef&, const json& params, const std::string& session);
  static void window_report(const Shared&, EventSink& sink, const std::string& label, const std::shared_ptr<ChromiumWindow>& window,
                            const std::string& session, long context, const std::string& payload);

  std::weak_ptr<ChromiumShared> weak_;
  std::weak_ptr<ChromiumBrowser> browser_;
};

class ChromiumBackend final : public Backend {
 public:
  explicit ChromiumBackend(Shared shared) : shared_(std::move(shared)) {}
  ~ChromiumBackend() override { shutdown(); }

  std::string name() const override { return "chromium"; }

  // chromium_backend.cpp
  Result<void> start(EventSink& sink) override;
  void shutdown() override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  Result<std::string> url(const std::string& label) override;
  Result<void> eval(const std::string& label, std::string script) override;
  std::pair<int, int> icon_metrics() override { return {32, 32}; }
  Result<void> create_menu(const Menu& menu) override;
  Result<void> create_tray(const TraySettings& settings) override;
  Result<void> set_tray_menu(const std::string& id, const std::optional<Menu>& menu) override;
  void set_identity(const std::string& app_name, const std::optional<Image>& icon) override;
  Result<void> show_notification(const std::string& title, const std::string& body) override;
  FolderPickResult pick_folder(const std::string& owner_handle, const std::filesystem::path& start,
                               const std::string& title, const std::string& ok_label) override;

  // window_start.cpp
  Result<void> create_window(const WindowSettings& settings, const std::string& first_url) override;
  void setup_done() override;

  // unload_guard.cpp
  Result<void> destroy_window(const std::string& label) override;

  // window_placement.cpp
  Result<void> hide(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> minimize(const std::string& label) override { return change_state(label, "minimized"); }
  Result<void> unminimize(const std::string& label) override { return change_state(label, "unminimized"); }
  Result<void> maximize(const std::string& label) override { return change_state(label, "maximized"); }
  Result<void> unmaximize(const std::string& label) override { return change_state(label, "unmaximized"); }
  Result<void> set_focus(const std::string& label) override;
  Result<void> center(const std::string& label) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> start_resize_dragging(const std::string& label, ResizeDirection direction) override;
  Result<void> set_position(const std::string& label, PhysicalPosition position) override;
  Result<void> set_size(const std::string& label, PhysicalSize size) override;
  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override { return state_is(label, "maximized"); }
  Result<bool> is_minimized(const std::string& label) override { return state_is(label, "minimized"); }
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_decorated(const std::string& label) override;
  Result<bool> is_resizable(const std::string& label) override;
  Result<bool> is_focused(const std::string& label) override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
  Result<std::string> native_handle(const std::string& label) override;
  Result<std::vector<Monitor>> monitors() override;
  Result<std::optional<Monitor>> primary_monitor() override { return monitor_from_point(0, 0); }
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;

 private:
  enum class Opening {
    launched,     // the browser's own first page, of a browser just started
    new_target,   // a new window of the profile, asked of the running browser
    handed_over,  // a private window, asked of the running browser over its hand-over socket
  };

  // chromium_backend.cpp
  Result<void> refuse_label(const std::string& label) const;
  std::shared_ptr<ChromiumWindow> starting_window(const std::string& label) const;
  Result<std::shared_ptr<ChromiumWindow>> window(const std::string& label, bool page_only = false) const;
  Result<json> call(const BrowserRef& browser, const std::string& method, json params, const std::string& session = {});
  void start_navigation(const std::shared_ptr<ChromiumWindow>& win, const std::optional<std::string>& url);
  void retire(const BrowserRef& browser);

  // window_start.cpp
  Result<void> create_private_window(const WindowSettings& settings, const std::string& first_url);
  void release_held();
  void start_alone(const std::shared_ptr<ChromiumWindow>& win, const std::string& first_url);
  void start_beside(const std::shared_ptr<ChromiumWindow>& win, std::function<Result<void>()> start,
                    bool ChromiumWindow::*underway = &ChromiumWindow::starting);
  Result<void> finish_window(const std::shared_ptr<ChromiumWindow>& win, const BrowserRef& browser, Opening opening,
                             const std::string& first_url, const std::vector<XWindowId>& x_before, bool place_beside);
  Result<void> hand_over_private_window(const BrowserRef& browser);
  Result<void> drop_window(const std::string& label, const BrowserRef& browser, Error error);
  std::vector<std::string> profile_arguments(const std::filesystem::path& profile) const;
  Result<void> launch(const BrowserRef& browser, const WindowSettings& settings);
  static void engine_gone(const Shared& shared, const BrowserRef& browser);
  Result<void> prepare_page(ChromiumWindow& win);

  // window_placement.cpp
  double scale_value() const;
  Result<Monitor> screen() const;
  Result<bool> x_flag(const std::string& label, bool (*from_x)(const XWindowFlags&),
                      bool (*from_settings)(const ChromiumWindow&));
  Result<void> place_new_window(ChromiumWindow& win, const std::vector<XWindowId>& before);
  Result<void> find_x_window(ChromiumWindow& win, const std::vector<XWindowId>& before);
  Result<void> apply_x_settings(ChromiumWindow& win, PhysicalSize client);
  std::optional<PhysicalSize> min_physical(const ChromiumWindow& win) const;
  XShowRequest show_request(const ChromiumWindow& win) const;
  Result<void> place_window(ChromiumWindow& win, const json& bounds);
  static PhysicalRect rect_of(const json& bounds);
  Result<json> get_bounds(ChromiumWindow& win);
  Result<PhysicalRect> outer_rect(const std::string& label);
  Result<void> set_bounds(ChromiumWindow& win, json bounds);
  Result<void> set_state(ChromiumWindow& win, const std::string& state);
  Result<void> change_state(const std::string& label, const std::string& state);
  Result<bool> state_is(const std::string& label, const std::string& state);

  Shared shared_;
  std::unique_ptr<desktop::DesktopServices> desktop_;
};

}  // namespace chromium
}  // namespace deskview
