// The headless backend's trace: with DESKVIEW_HEADLESS_TRACE=1 in the environment (tests and a
// developer watching a run set it) every operation a program asks for and every report the
// framework answers is told on standard error, one line each. Off otherwise: a program on this
// backend writes nothing of its own.
#include "trace.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include "deskview/os/environment.h"

namespace deskview {
namespace {



// Renders a result as "ok", or as "failed: " followed by the error's display text, for the end of
// a trace line. It reads only whether r holds a value, so the same helper serves Result<void> and
// every valued Result.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : "failed: " + r.error().display();
}

// One instance is shared through a shared_ptr by the backend, its sink and every reply callback
// that writes a line. Each holder keeps it alive, including callbacks the engine runs after the
// call that made them has returned.
class Tracer {
 public:
  explicit Tracer(std::ostream& out) : out_(out) {}
  void line(const std::string& text) {
    // The lock keeps lines from different threads from interleaving. std::endl flushes after each
    // line, so the stream is current whenever a test reads it.
    std::lock_guard lock(mutex_);
    out_ << "[deskview headless] " << text << std::endl;
  }

 private:
  std::mutex mutex_;
  // Only a reference is held: the stream given to with_trace must outlive the backend and every
  // callback that still holds the tracer.
  std::ostream& out_;
};

// Passes every engine report on to the framework and tells what the framework answered.
class TracingSink final : public EventSink {
 public:
  // inner_ is a reference, so the framework's sink passed to start must outlive this wrapper.
  TracingSink(EventSink& inner, std::shared_ptr<Tracer> tracer) : inner_(inner), tracer_(std::move(tracer)) {}

  // Window events are forwarded without a trace line.
  void window_event(const std::string& label, WindowEvent event) override {
    inner_.window_event(label, std::move(event));
  }
  // The request is traced before it is forwarded; the framework's answer through reply is not
  // traced.
  void close_requested(const std::string& label, std::function<void(bool)> reply) override {
    tracer_->line("close requested: " + label);
    inner_.close_requested(label, std::move(reply));
  }
  void invoke(const std::string& label, const std::string& frame_url, std::string command, nlohmann::json args,
              std::function<void(bool, nlohmann::json)> reply) override {
    // The callback captures a copy of the shared_ptr rather than this, so it can still write once
    // the sink has been replaced or destroyed.
    auto tracer = tracer_;
    // The text is composed before command is moved into the inner call, which would leave command
    // with no usable value.
    std::string what = "page call " + command + " from " + label + " (" + frame_url + ")";
    inner_.invoke(label, frame_url, std::move(command), std::move(args),
                  [tracer, what, reply = std::move(reply)](bool ok, nlohmann::json value) {
                    // The dump arguments give compact one-line JSON without ASCII escaping, and
                    // replace invalid UTF-8 instead of throwing. For example, a rejection with
                    // value {"e":1} becomes "page call x from main (url) -> rejected {"e":1}". The
                    // line is written before reply runs.
                    tracer->line(what + (ok ? " -> " : " -> rejected ") +
                                 value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                    reply(ok, std::move(value));
                  });
  }
  void resource_request(const std::string& label, EngineRequest request,
                        std::function<void(std::optional<WebResourceResponse>)> reply) override {
    auto tracer = tracer_;
    // Method and URL are read here, before request is moved into the inner call.
    std::string what = "request " + request.method + " " + request.url + " in " + label;
    inner_.resource_request(label, std::move(request),
                            [tracer, what, reply = std::move(reply)](std::optional<WebResourceResponse> r) {
                              // An empty answer means the framework does not serve the request and
                              // the engine goes to the network. A served one shows status, reason
                              // and body size: a 200 OK with a five-byte body ends in "-> 200 OK,
                              // 5 bytes".
                              if (r) {
                                std::ostringstream s;
                                s << what << " -> " << r->status << ' ' << r->reason << ", " << r->body.size() << " bytes";
                                tracer->line(s.str());
                              } else {
                                tracer->line(what + " -> network");
                              }
                              reply(std::move(r));
                            });
  }
  // The labels of the lost windows are forwarded but not written to the line.
  void engine_lost(std::vector<std::string> labels) override {
    tracer_->line("engine lost");
    inner_.engine_lost(std::move(labels));
  }
  void window_lost(const std::string& label, deskview::Error why) override {
    tracer_->line("window " + label + " lost: " + why.message);
    inner_.window_lost(label, std::move(why));
  }
  // A plain query, forwarded untraced; load_document relies on it to decide whether to ask for a
  // page's document.
  bool intercepts(const std::string& label, const std::string& url) const override {
    return inner_.intercepts(label, url);
  }
  // The program's own navigations, which the engine never reports, stay out of the trace.
  bool allows_navigation(const std::string& label, const std::string& url) override {
    return inner_.allows_navigation(label, url);
  }
  // The line records the framework's decision when it replies, just before the engine is told.
  void navigation(const std::string& label, const std::string& url, std::function<void(bool)> reply) override {
    auto tracer = tracer_;
    std::string what = "navigation of " + label + " to " + url;
    inner_.navigation(label, url, [tracer, what, reply = std::move(reply)](bool allow) {
      tracer->line(what + (allow ? " allowed" : " blocked"));
      reply(allow);
    });
  }
  void new_window(const std::string& label, const std::string& url, const std::string& features) override {
    // The line reads "refused" whatever the inner sink then does with the request.
    tracer_->line("new window refused: " + url + " from " + label);
    inner_.new_window(label, url, features);
  }
  // Permission requests and tray icon events pass through without a trace line.
  void permission(const std::string& label, PermissionKind kind,
                  std::function<void(PermissionAnswer)> reply) override {
    inner_.permission(label, kind, std::move(reply));
  }
  void tray_event(const TrayIconEvent& event) override { inner_.tray_event(event); }
  // Menu selections are traced by item id and tray id before being forwarded.
  void menu_event(const std::string& tray_id, const MenuEvent& event) override {
    tracer_->line("menu item " + event.id + " of tray " + tray_id);
    inner_.menu_event(tray_id, event);
  }

 private:
  EventSink& inner_;
  std::shared_ptr<Tracer> tracer_;
};

// Wraps another backend and forwards every call to it unchanged. Calls that change what exists or
// is shown are traced with their outcome, while geometry, focus, dragging and state queries pass
// through silently.
class TracingBackend final : public Backend {
 public:
  TracingBackend(std::unique_ptr<Backend> inner, std::ostream& out)
      : inner_(std::move(inner)), tracer_(std::make_shared<Tracer>(out)) {}

  std::string name() const override { return inner_->name(); }
  // The wrapping sink must exist before the inner backend starts, since the engine reports into it
  // from then on. sink_ owns it for the backend's lifetime; a second start would replace and
  // destroy the previous wrapper.
  Result<void> start(EventSink& sink) override {
    sink_ = std::make_unique<TracingSink>(sink, tracer_);
    tracer_->line("engine " + inner_->name() + " starting");
    return inner_->start(*sink_);
  }
  // The line is written before the inner shutdown, so it appears even if shutdown blocks.
  void shutdown() override {
    tracer_->line("engine shutting down");
    inner_->shutdown();
  }

  Result<void> create_window(const WindowSettings& settings, const std::string& first_url) override {
    auto r = inner_->create_window(settings, first_url);
    tracer_->line("window " + settings.label + " (" + (settings.visible ? "shown" : "hidden") + ") on " + first_url +
                  ": " + outcome(r));
    if (r) load_document(label_of(settings), first_url);
    return r;
  }
  // The traced helper writes a line such as "destroy main: ok". unminimize, set_focus, center and
  // the calls below it are forwarded without a line.
  Result<void> destroy_window(const std::string& label) override { return traced("destroy", label, inner_->destroy_window(label)); }
  Result<void> show(const std::string& label) override { return traced("show", label, inner_->show(label)); }
  Result<void> hide(const std::string& label) override { return traced("hide", label, inner_->hide(label)); }
  Result<void> minimize(const std::string& label) override { return traced("minimize", label, inner_->minimize(label)); }
  Result<void> unminimize(const std::string& label) override { return inner_->unminimize(label); }
  Result<void> maximize(const std::string& label) override { return traced("maximize", label, inner_->maximize(label)); }
  Result<void> unmaximize(const std::string& label) override { return traced("unmaximize", label, inner_->unmaximize(label)); }
  Result<void> set_focus(const std::string& label) override { return inner_->set_focus(label); }
  Result<void> center(const std::string& label) override { return inner_->center(label); }
  Result<void> start_dragging(const std::string& label) override { return inner_->start_dragging(label); }
  Result<void> start_resize_dragging(const std::string& label, ResizeDirection d) override {
    return inner_->start_resize_dragging(label, d);
  }
  Result<void> set_position(const std::string& label, PhysicalPosition p) override {
    return inner_->set_position(label, p);
  }
  Result<void> set_size(const std::string& label, PhysicalSize s) override { return inner_->set_size(label, s); }
  Result<PhysicalSize> inner_size(const std::string& label) override { return inner_->inner_size(label); }
  Result<PhysicalSize> outer_size(const std::string& label) override { return inner_->outer_size(label); }
  Result<PhysicalPosition> outer_position(const std::string& label) override { return inner_->outer_position(label); }
  Result<double> scale_factor(const std::string& label) override { return inner_->scale_factor(label); }
  Result<bool> is_maximized(const std::string& label) override { return inner_->is_maximized(label); }
  Result<bool> is_minimized(const std::string& label) override { return inner_->is_minimized(label); }
  Result<bool> is_visible(const std::string& label) override { return inner_->is_visible(label); }
  Result<bool> is_decorated(const std::string& label) override { return inner_->is_decorated(label); }
  Result<bool> is_resizable(const std::string& label) override { return inner_->is_resizable(label); }
  Result<bool> is_focused(const std::string& label) override { return inner_->is_focused(label); }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    return inner_->current_monitor(label);
  }
  Result<std::string> native_handle(const std::string& label) override { return inner_->native_handle(label); }

  // Like create_window, the document is requested only after a successful navigation, so the trace
  // shows what the page would receive.
  Result<void> navigate(const std::string& label, const std::string& url) override {
    auto r = inner_->navigate(label, url);
    tracer_->line("navigate " + label + " to " + url + ": " + outcome(r));
    if (r) load_document(label, url);
    return r;
  }
  Result<std::string> url(const std::string& label) override { return inner_->url(label); }
  Result<void> eval(const std::string& label, std::string script) override {
    // Scripts longer than 96 characters are cut to their first 96 followed by "...". The copy is
    // taken before script is moved into the call.
    std::string shown = script.size() > 96 ? script.substr(0, 96) + "..." : script;
    auto r = inner_->eval(label, std::move(script));
    tracer_->line("script in " + label + ": " + shown + " " + outcome(r));
    return r;
  }

  Result<std::vector<Monitor>> monitors() override { return inner_->monitors(); }
  Result<std::optional<Monitor>> primary_monitor() override { return inner_->primary_monitor(); }
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
    return inner_->monitor_from_point(x, y);
  }
  std::pair<int, int> icon_metrics() override { return inner_->icon_metrics(); }

  Result<void> create_menu(const Menu& menu) override {
    auto r = inner_->create_menu(menu);
    std::string items;
    // Joins the top-level item ids with ", ": items a, b and c give "native menu [a, b, c]: ok".
    // Nested items are not listed.
    for (const auto& item : menu.items) items += (items.empty() ? "" : ", ") + item.id;
    tracer_->line("native menu [" + items + "]: " + outcome(r));
    return r;
  }
  Result<void> set_tray_menu(const std::string& id, const std::optional<Menu>& menu) override {
    auto r = inner_->set_tray_menu(id, menu);
    // Only a successful change is traced; a failed one returns its error without a line.
    if (r) tracer_->line(std::string(menu ? "native menu on" : "no native menu on") + " tray " + id);
    return r;
  }
  Result<void> create_tray(const TraySettings& settings) override {
    auto r = inner_->create_tray(settings);
    // The tooltip is quoted in the line, and " with native menu" is added only when settings carry
    // a menu.
    tracer_->line("tray icon " + settings.id + " \"" + settings.tooltip + "\"" +
                  (settings.menu ? " with native menu" : "") + ": " + outcome(r));
    return r;
  }
  Result<void> show_notification(const std::string& title, const std::string& body) override {
    auto r = inner_->show_notification(title, body);
    // Title and body are each quoted, followed by the outcome.
    tracer_->line("notification \"" + title + "\": \"" + body + "\": " + outcome(r));
    return r;
  }
  FolderPickResult pick_folder(const std::string& owner, const std::filesystem::path& start,
                               const std::string& title, const std::string& ok_label) override {
    return inner_->pick_folder(owner, start, title, ok_label);
  }

 private:
  // Lets create_window pass a window's label to load_document.
  static const std::string& label_of(const WindowSettings& settings) { return settings.label; }

  // The headless engine loads nothing by itself; to show what a page would get, the tracer asks
  // for the top document the way a browser does when it navigates.
  void load_document(const std::string& label, const std::string& url) {
    // Before start there is no sink, so nothing is requested. After it, only URLs the framework
    // says it intercepts are requested.
    if (!sink_ || !sink_->intercepts(label, url)) return;
    // The reply is discarded: the request exists so that the TracingSink writes the framework's
    // answer to the trace.
    sink_->resource_request(label, EngineRequest{"GET", url, true},
                            [](std::optional<WebResourceResponse>) {});
  }

  // Passes r through unchanged after tracing it, so a call site can wrap the inner call in a
  // single expression.
  Result<void> traced(const char* what, const std::string& label, Result<void> r) {
    tracer_->line(std::string(what) + " " + label + ": " + outcome(r));
    return r;
  }

  // inner_ is owned by the wrapper. sink_ stays null until start.
  std::unique_ptr<Backend> inner_;
  std::shared_ptr<Tracer> tracer_;
  std::unique_ptr<TracingSink> sink_;
};

}  // namespace

// Only the exact value "1" turns the trace on; an unset variable, "true" or "yes" leave it off.
bool headless_trace_wanted() { return os::environment_variable("DESKVIEW_HEADLESS_TRACE") == "1"; }

// The returned backend owns headless. Trace lines go to out, which must outlive it.
std::unique_ptr<Backend> with_trace(std::unique_ptr<Backend> headless, std::ostream& out) {
  return std::make_unique<TracingBackend>(std::move(headless), out);
}

}  // namespace deskview
