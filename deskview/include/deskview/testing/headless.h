#pragma once
// The headless backend: every window, webview, tray icon, menu, monitor and notification is an
// in-memory record and no JavaScript runs. Tests drive it through HeadlessDriver: they post page
// calls, fire window, tray and menu events, configure monitors, make chosen operations fail and
// read what the program did. Programs run on it unchanged.
//
// Operations change the records and report nothing on their own (a hide sends no focus event):
// events come only from the driver. The window's navigation filter is asked on the main thread
// for navigate() and for the first page; a refused navigation leaves the URL unchanged. A window
// opens on the primary monitor (default: one 1920 x 1080 monitor, work area 1920 x 1040, scale
// 1) with its inner size = logical size x that monitor's scale (800 x 600 when unset); a
// decorated window's outer size adds an 8-pixel border on each side.
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deskview/backend.h"

namespace deskview {

struct HeadlessWindow {
  WindowSettings settings;  // as built (filters included)
  std::string url;          // current page URL
  std::vector<std::string> navigations;  // every URL navigated to, in order, the first page included
  std::vector<std::string> history;      // the session history, as an engine keeps it
  std::size_t history_index = 0;         // the current entry of `history`
  std::vector<std::string> evaluated;    // scripts evaluated, in order
  PhysicalPosition position;
  PhysicalSize inner;
  PhysicalSize outer;
  double scale = 1.0;
  bool visible = false, minimized = false, maximized = false, focused = false;
  bool decorated = true, resizable = true;
  int drags = 0;
  std::vector<ResizeDirection> resize_drags;
  std::optional<std::size_t> monitor;  // index into the monitor list; none: no current monitor
  std::vector<std::string> resource_filters;
};

struct HeadlessTray {
  TraySettings settings;
};

// One folder dialog the program opened.
struct FolderPickRequest {
  std::string owner_handle;
  std::filesystem::path start;
  std::string title;
  std::string ok_label;
};

struct InvokeOutcome {
  bool ok = false;
  nlohmann::json value;  // result, or the error text as a JSON string
};

struct PageResponse {
  bool answered = false;  // false: left to the network
  WebResourceResponse response;
};

class HeadlessBackend;

// Thread-safe handle a test keeps after moving the backend into the AppBuilder.
class HeadlessDriver {
 public:
  explicit HeadlessDriver(std::shared_ptr<struct HeadlessState> state);

  // A page call as the engine carries it: the text the page's bridge sent, decoded as an engine
  // backend decodes it (a text that cannot be decoded is answered, or dropped, right there).
  std::future<InvokeOutcome> invoke_text(const std::string& label, const std::string& page_url, const std::string& text);
  // A page call from the window's webview, as if its frame were at `page_url`.
  std::future<InvokeOutcome> invoke(const std::string& label, const std::string& page_url,
                                    const std::string& command, nlohmann::json args);
  // A request of the window's webview: answered by the local origin or the program's interception.
  std::future<PageResponse> request(const std::string& label, const std::string& method, const std::string& url);
  void close_request(const std::string& label);
  void focus(const std::string& label, bool gained);
  void tray_event(const TrayIconEvent& event);
  void menu_event(const std::string& tray_id, const std::string& item_id);
  std::future<PermissionAnswer> permission(const std::string& label, PermissionKind kind);
  std::future<bool> navigation(const std::string& label, const std::string& url);  // the filter's answer
  void new_window(const std::string& label, const std::string& url);
  // A navigation to `url` that the server answers with a redirect to `to`: the filter is asked
  // about both, and the page goes to `to` only when both are allowed. The filter's last answer.
  std::future<bool> redirected_navigation(const std::string& label, const std::string& url, const std::string& to);
  // A step back through the window's history (history.back(), Alt+Left): filtered like any
  // navigation; the filter's answer. False too when there is no earlier entry.
  std::future<bool> history_back(const std::string& label);
  // The engine behind every window is gone, as when its process dies.
  void lose_engine();
  // The process of the window's page died (a crash, its memory exhausted): the backend brings the
  // page back as an engine backend does, by loading it again, which the window's filter is asked
  // about like any navigation.
  void crash_page(const std::string& label);
  // The engine destroyed the window on its own, for the reason given.
  void lose_window(const std::string& label, const std::string& why);

  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  void set_icon_metrics(int width, int height);
  // The next call of the named operation ("show", "hide", "eval", "create_window:tray-menu",
  // "primary_monitor", "url", ...) fails with `error`; `times` < 0 fails it for ever.
  void fail(const std::string& operation, std::string error, int times = 1);
  void script_folder_pick(FolderPickResult answer);

  // Snapshots, safe to read from the test thread.
  std::optional<HeadlessWindow> window(const std::string& label) const;
  std::vector<std::string> window_labels() const;  // in creation order
  std::optional<HeadlessTray> tray(const std::string& id) const;
  std::vector<std::pair<std::string, std::string>> notifications() const;  // title, body
  std::vector<Menu> menus() const;
  std::vector<std::filesystem::path> folder_pick_starts() const;
  std::vector<FolderPickRequest> folder_picks() const;
  // Blocks until `predicate` holds over the state (checked after every change), or times out.
  bool wait_for(const std::function<bool()>& predicate, int timeout_ms = 5000) const;

 private:
  std::shared_ptr<struct HeadlessState> state_;
};

// Makes a headless backend and the driver for it.
std::pair<std::unique_ptr<Backend>, HeadlessDriver> make_headless_backend();

}  // namespace deskview
