#pragma once
// Windows. Every program window holds exactly one webview, with the same label.
//
// Threading: a Window is a cheap handle (label + application) that any thread may copy. Its
// operations run on the main thread: called there they run at once; called from another thread
// they are posted to the main loop and awaited. A backend may carry an operation out as a request
// over a pipe: the call then waits for the answer, with a time limit, and fails with the backend's
// error when the window is gone or the engine does not answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deskview/error.h"
#include "deskview/geometry.h"
#include "deskview/image.h"
#include "deskview/url.h"
#include "deskview/webview.h"

namespace deskview {

class App;
class Window;
namespace detail {
struct CoreAccess;
}

enum class ResizeDirection { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

using NavigationFilter = std::function<bool(const Url& url)>;
enum class NewWindowAnswer { deny };
using NewWindowFilter = std::function<NewWindowAnswer(const Url& url, const std::string& features)>;
using PermissionFilter = std::function<PermissionAnswer(Window& window, PermissionKind kind)>;

// Every setting a program may give a window; unset optionals keep the framework's default.
struct WindowSettings {
  std::string label;
  std::string page;  // path on the local app origin, e.g. "index.html"
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool center = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool transparent = false;
  // The engine's developer tools (its shortcuts, its context menu's inspector): a debug build's
  // aid that a program turns on itself; off, the window offers none.
  bool devtools = false;
  std::optional<Color> background_color;
  // The window's icon; unset, the application's default window icon.
  std::optional<Image> icon;
  bool incognito = false;
  bool use_https_scheme = false;  // local pages on https://<local app host>/ rather than the custom scheme
  std::optional<std::string> data_directory;  // host path of the webview's profile
  std::vector<std::string> initialization_scripts;  // top-level documents only, in this order
  NavigationFilter on_navigation;    // unset: every navigation allowed
  NewWindowFilter on_new_window;     // unset: denied
  PermissionFilter on_permission;    // unset: default handling
};

class WindowBuilder {
 public:
  WindowBuilder(App& app, std::string label, std::string page);
  WindowBuilder& title(std::string v);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& resizable(bool v);
  WindowBuilder& decorations(bool v);
  WindowBuilder& shadow(bool v);
  WindowBuilder& visible(bool v);
  WindowBuilder& center();
  WindowBuilder& always_on_top(bool v);
  WindowBuilder& skip_taskbar(bool v);
  WindowBuilder& focused(bool v);
  WindowBuilder& transparent(bool v);
  WindowBuilder& devtools(bool v);
  WindowBuilder& background_color(Color c);
  WindowBuilder& incognito(bool v);
  WindowBuilder& use_https_scheme(bool v);
  WindowBuilder& data_directory(std::string host_path);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& on_navigation(NavigationFilter f);
  WindowBuilder& on_new_window(NewWindowFilter f);
  WindowBuilder& on_permission(PermissionFilter f);
  const WindowSettings& settings() const { return settings_; }
  Result<Window> build();

 private:
  App& app_;
  WindowSettings settings_;
};

// A handle of a window by its label, cheap to copy. Only the framework makes one; a handle of a
// window that is gone fails every operation.
class Window {
 public:
  const std::string& label() const { return label_; }
  App app() const;

  Result<void> show();
  Result<void> hide();
  Result<void> minimize();
  Result<void> unminimize();
  Result<void> maximize();
  Result<void> unmaximize();
  Result<void> set_focus();
  Result<void> center();
  Result<void> start_dragging();
  Result<void> start_resize_dragging(ResizeDirection direction);
  Result<void> set_position(PhysicalPosition position);
  Result<void> set_size(PhysicalSize size);
  Result<void> set_size(LogicalSize size);

  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_visible() const;
  Result<bool> is_decorated() const;
  Result<bool> is_resizable() const;
  Result<bool> is_focused() const;
  Result<std::optional<Monitor>> current_monitor() const;

  Result<void> navigate(const Url& url);
  Result<Url> url() const;
  // Fire and forget: the script is queued for the page; no result is awaited.
  Result<void> eval(std::string script);
  // Runs `fn` on the main thread with the window's webview, before returning when called there.
  Result<void> with_webview(const std::function<void(NativeWebview&)>& fn);
  // Opaque id of the native window, for dialogs owned by it.
  Result<std::string> native_handle() const;

 private:
  friend struct detail::CoreAccess;
  Window(std::shared_ptr<struct AppShared> app, std::string label);
  std::shared_ptr<struct AppShared> app_;
  std::string label_;
};

// What happened to a window. A close request can be refused with prevent_close().
class WindowEvent {
 public:
  enum class Kind { close_requested, focused, moved, resized, scale_factor_changed, destroyed, theme_changed };
  Kind kind = Kind::close_requested;
  bool focused = false;  // for Kind::focused: true when the window gained the foreground

  WindowEvent() = default;
  WindowEvent(Kind k) : kind(k) {}  // NOLINT: WindowEvent{Kind::moved} reads naturally
  static WindowEvent close_requested() { return WindowEvent{Kind::close_requested}; }
  static WindowEvent focus(bool gained) { WindowEvent e{Kind::focused}; e.focused = gained; return e; }
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

}  // namespace deskview
