/*
 * Implements WindowBuilder and Window over the shared AppShared state. The builder fills
 * WindowSettings through chained setters. build, on the main thread, checks the label, registers a
 * WindowRecord, asks the backend to create the native window, and removes the record again if that
 * fails. Every Window operation goes through window_call, which runs on the main thread, confirms
 * that the label is still registered, then forwards to the Backend with the label. with_webview
 * gives callers a CoreWebview that adds resource filters, sets the resource handler and navigates
 * for the same label.
 */
#include "deskview/window.h"

#include <cmath>
#include <limits>

#include "app_shared.h"
#include "deskview/origin.h"
#include "texts.h"

namespace deskview {
namespace {

// Accepts only non-empty labels of ASCII letters, digits, '-', '/', ':' and '_'. "main" passes,
// and "main window" fails at the space.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A page that does not parse as a URL is joined to the local app origin, the https or the custom
// one per use_https_scheme. One leading slash is removed so that exactly one slash separates them:
// "/index.html" and "index.html" give the same URL, and an empty page gives the origin plus "/".
std::string first_url_of(const WindowSettings& settings) {
  if (parse_url(settings.page)) return settings.page;  // a complete URL is taken as it is
  std::string page = settings.page;
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  const std::string base = settings.use_https_scheme ? std::string(kLocalAppHttpsOrigin) + "/"
                                                     : std::string(kLocalAppCustomOrigin) + "/";
  return base + page;
}

// Converts a scaled size to whole pixels. NaN, infinities, zero and negatives give 0. Other values
// round to nearest, so 800 × 1.25 = 1000.0 gives 1000. Anything at or above the uint32 maximum is
// clamped to that maximum, so the cast never overflows.
std::uint32_t to_pixels(double logical) {
  if (!std::isfinite(logical) || logical <= 0) return 0;
  const double rounded = std::round(logical);
  return rounded >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
}

// Runs one backend operation for a window on the main thread.
template <class F>
auto window_call(const std::shared_ptr<AppShared>& app, const std::string& label, F f) {
  using R = std::invoke_result_t<F, Backend&>;
  // The label lookup happens inside the main-thread call. A window removed before the call runs
  // yields window_not_found instead of a backend call for a stale label. The backend's Result
  // passes back unchanged.
  return detail::CoreAccess::app(app).run_on_main([&]() -> R {
    if (!app->find_window(label)) return make_error(texts::window_not_found(label));
    return f(*app->backend);
  });
}

// Holds a reference to AppShared and a copy of the label. Each method looks the record up again,
// so a closed window gives window_not_found.
class CoreWebview final : public NativeWebview {
 public:
  CoreWebview(AppShared& app, std::string label) : app_(app), label_(std::move(label)) {}

  // The backend is told first. Only when it accepts is the pattern appended to resource_filters,
  // under windows_mutex. On a backend failure its result is returned and nothing is recorded.
  Result<void> add_web_resource_filter(std::string uri_pattern) override {
    auto record = app_.find_window(label_);
    if (!record) return make_error(texts::window_not_found(label_));
    if (auto told = app_.backend->add_resource_filter(label_, uri_pattern); !told) return told;
    std::lock_guard lock(app_.windows_mutex);
    record->resource_filters.push_back(std::move(uri_pattern));
    return {};
  }

  // Replaces any earlier handler; the swap happens under windows_mutex.
  Result<void> set_web_resource_handler(WebResourceHandler handler) override {
    auto record = app_.find_window(label_);
    if (!record) return make_error(texts::window_not_found(label_));
    std::lock_guard lock(app_.windows_mutex);
    record->resource_handler = std::move(handler);
    return {};
  }

  // Only checks that the window exists and forwards the URL text; the record is not touched.
  Result<void> navigate(std::string url) override {
    if (!app_.find_window(label_)) return make_error(texts::window_not_found(label_));
    return app_.backend->navigate(label_, url);
  }

 private:
  AppShared& app_;
  std::string label_;
};

}  // namespace

// --- WindowBuilder ------------------------------------------------------------------------------

WindowBuilder::WindowBuilder(App& app, std::string label, std::string page) : app_(app) {
  // All other settings keep their WindowSettings defaults until a setter changes them.
  settings_.label = std::move(label);
  settings_.page = std::move(page);
}

// Each setter overwrites its field, so the last call wins, and returns *this for chaining.
WindowBuilder& WindowBuilder::title(std::string v) { settings_.title = std::move(v); return *this; }
WindowBuilder& WindowBuilder::inner_size(double w, double h) { settings_.inner_size = LogicalSize{w, h}; return *this; }
WindowBuilder& WindowBuilder::min_inner_size(double w, double h) { settings_.min_inner_size = LogicalSize{w, h}; return *this; }
WindowBuilder& WindowBuilder::resizable(bool v) { settings_.resizable = v; return *this; }
WindowBuilder& WindowBuilder::decorations(bool v) { settings_.decorations = v; return *this; }
WindowBuilder& WindowBuilder::shadow(bool v) { settings_.shadow = v; return *this; }
WindowBuilder& WindowBuilder::visible(bool v) { settings_.visible = v; return *this; }
WindowBuilder& WindowBuilder::center() { settings_.center = true; return *this; }
WindowBuilder& WindowBuilder::always_on_top(bool v) { settings_.always_on_top = v; return *this; }
WindowBuilder& WindowBuilder::skip_taskbar(bool v) { settings_.skip_taskbar = v; return *this; }
WindowBuilder& WindowBuilder::focused(bool v) { settings_.focused = v; return *this; }
WindowBuilder& WindowBuilder::transparent(bool v) { settings_.transparent = v; return *this; }
WindowBuilder& WindowBuilder::devtools(bool v) { settings_.devtools = v; return *this; }
WindowBuilder& WindowBuilder::background_color(Color c) { settings_.background_color = c; return *this; }
WindowBuilder& WindowBuilder::incognito(bool v) { settings_.incognito = v; return *this; }
WindowBuilder& WindowBuilder::use_https_scheme(bool v) { settings_.use_https_scheme = v; return *this; }
WindowBuilder& WindowBuilder::data_directory(std::string p) { settings_.data_directory = std::move(p); return *this; }
// Unlike the other setters, this one appends, so several calls keep every script in call order.
WindowBuilder& WindowBuilder::initialization_script(std::string s) {
  settings_.initialization_scripts.push_back(std::move(s));
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationFilter f) { settings_.on_navigation = std::move(f); return *this; }
WindowBuilder& WindowBuilder::on_new_window(NewWindowFilter f) { settings_.on_new_window = std::move(f); return *this; }
WindowBuilder& WindowBuilder::on_permission(PermissionFilter f) { settings_.on_permission = std::move(f); return *this; }

// All of build runs inside one main-thread call, so the label check, the registration and the
// backend creation happen in that order with nothing in between on that thread.
Result<Window> WindowBuilder::build() {
  const auto& shared = detail::CoreAccess::shared(app_);
  return app_.run_on_main([&]() -> Result<Window> {
    const std::string& label = settings_.label;
    if (!valid_label(label)) return make_error(texts::invalid_label(label));
    auto record = std::make_shared<WindowRecord>();
    // The default icon is written into settings_ itself, so the record and the backend both see
    // it.
    if (!settings_.icon) settings_.icon = app_.config().default_window_icon;
    record->settings = settings_;
    {
      std::lock_guard lock(shared->windows_mutex);
      // The duplicate check and the insert share one lock, so two builds with the same label
      // cannot both register.
      if (shared->windows.contains(label)) return make_error(texts::window_exists(label));
      // Known before the engine starts loading: the first page's requests already ask for it.
      shared->windows.emplace(label, record);
      // window_order keeps labels in registration order.
      shared->window_order.push_back(label);
    }
    // If creation fails, the record is removed again so the label can be reused, and the backend's
    // error is returned.
    if (auto created = shared->backend->create_window(settings_, first_url_of(settings_)); !created) {
      shared->remove_window(label);
      return std::unexpected(created.error());
    }
    // The returned Window holds only the shared state and the label; it names the window and does
    // not own it.
    return detail::CoreAccess::window(shared, label);
  });
}

// --- Window -------------------------------------------------------------------------------------

Window::Window(std::shared_ptr<AppShared> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

App Window::app() const { return detail::CoreAccess::app(app_); }

// Each expansion defines a Window method with no arguments. It forwards to the Backend method of
// the same name with the label and returns that method's Result.
#define DESKVIEW_WINDOW_OP(name) \
  Result<void> Window::name() { return window_call(app_, label_, [&](Backend& b) { return b.name(label_); }); }
DESKVIEW_WINDOW_OP(show)
DESKVIEW_WINDOW_OP(hide)
DESKVIEW_WINDOW_OP(minimize)
DESKVIEW_WINDOW_OP(unminimize)
DESKVIEW_WINDOW_OP(maximize)
DESKVIEW_WINDOW_OP(unmaximize)
DESKVIEW_WINDOW_OP(set_focus)
DESKVIEW_WINDOW_OP(center)
DESKVIEW_WINDOW_OP(start_dragging)
#undef DESKVIEW_WINDOW_OP

#define DESKVIEW_WINDOW_QUERY(type, name) \
  Result<type> Window::name() const { return window_call(app_, label_, [&](Backend& b) { return b.name(label_); }); }
DESKVIEW_WINDOW_QUERY(PhysicalSize, inner_size)
DESKVIEW_WINDOW_QUERY(PhysicalSize, outer_size)
DESKVIEW_WINDOW_QUERY(PhysicalPosition, outer_position)
DESKVIEW_WINDOW_QUERY(double, scale_factor)
DESKVIEW_WINDOW_QUERY(bool, is_maximized)
DESKVIEW_WINDOW_QUERY(bool, is_minimized)
DESKVIEW_WINDOW_QUERY(bool, is_visible)
DESKVIEW_WINDOW_QUERY(bool, is_decorated)
DESKVIEW_WINDOW_QUERY(bool, is_resizable)
DESKVIEW_WINDOW_QUERY(bool, is_focused)
DESKVIEW_WINDOW_QUERY(std::optional<Monitor>, current_monitor)
DESKVIEW_WINDOW_QUERY(std::string, native_handle)
#undef DESKVIEW_WINDOW_QUERY

Result<void> Window::start_resize_dragging(ResizeDirection direction) {
  // Forwards the direction unchanged; the backend handles the actual drag.
  return window_call(app_, label_, [&](Backend& b) { return b.start_resize_dragging(label_, direction); });
}

Result<void> Window::set_position(PhysicalPosition position) {
  return window_call(app_, label_, [&](Backend& b) { return b.set_position(label_, position); });
}

Result<void> Window::set_size(PhysicalSize size) {
  return window_call(app_, label_, [&](Backend& b) { return b.set_size(label_, size); });
}

// The scale factor is read in the same main-thread call as the resize. With a factor of 1.25, a
// logical 800 × 600 becomes physical 1000 × 750. A failed factor query returns its error and
// nothing is resized.
Result<void> Window::set_size(LogicalSize size) {
  return window_call(app_, label_, [&](Backend& b) -> Result<void> {
    auto scale = b.scale_factor(label_);
    if (!scale) return std::unexpected(scale.error());
    return b.set_size(label_, PhysicalSize{to_pixels(size.width * *scale), to_pixels(size.height * *scale)});
  });
}

// The backend receives the URL's serialized text.
Result<void> Window::navigate(const Url& url) {
  return window_call(app_, label_, [&](Backend& b) { return b.navigate(label_, url.serialize()); });
}

// The backend's text is parsed again. Text that does not parse is reported as kInvalidUrl rather
// than passed on.
Result<Url> Window::url() const {
  return window_call(app_, label_, [&](Backend& b) -> Result<Url> {
    auto text = b.url(label_);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_url(*text);
    if (!parsed) return make_error(std::string(texts::kInvalidUrl));
    return *parsed;
  });
}

// The script is moved into the backend call inside the main-thread call.
Result<void> Window::eval(std::string script) {
  return window_call(app_, label_, [&](Backend& b) { return b.eval(label_, std::move(script)); });
}

// fn runs on the main thread with a CoreWebview that lives only for this call, so fn must not keep
// the reference. Errors from CoreWebview's methods go to fn. This call succeeds once fn returns,
// provided the window still exists.
Result<void> Window::with_webview(const std::function<void(NativeWebview&)>& fn) {
  return window_call(app_, label_, [&](Backend&) -> Result<void> {
    CoreWebview webview(*app_, label_);
    fn(webview);
    return {};
  });
}

}  // namespace deskview
