/*
 * Supplies a backend that builds nothing. Each request for a window, menu, tray icon, notification
 * or folder picker fails: the window-level calls name the label they were given, and the rest
 * carry the reason passed to make_no_engine_backend. Start and shutdown succeed without doing any
 * work, and monitor queries answer empty. The application can therefore run its event loop and
 * meet the failure only where it asks for something visible. Icon metrics still come from the
 * system, falling back to 32 by 32 when the system gives none.
 */
#include "no_engine.h"

#include "deskview/os/icon_resource.h"

namespace deskview {
namespace {

class NoEngineBackend final : public Backend {
 public:
  explicit NoEngineBackend(std::string reason) : reason_(std::move(reason)) {}

  // The name "none" tells this backend apart from a real engine.
  std::string name() const override { return "none"; }
  // The sink is ignored; this backend never sends it a report.
  Result<void> start(EventSink&) override { return {}; }
  void shutdown() override {}

  // Window creation fails with the stored reason, which is how a program learns no engine is
  // available.
  Result<void> create_window(const WindowSettings&, const std::string&) override { return refused(); }
  // No window ever exists, so nothing below has one to act on.
  Result<void> destroy_window(const std::string& label) override { return no_window(label); }
  Result<void> show(const std::string& label) override { return no_window(label); }
  Result<void> hide(const std::string& label) override { return no_window(label); }
  Result<void> minimize(const std::string& label) override { return no_window(label); }
  Result<void> unminimize(const std::string& label) override { return no_window(label); }
  Result<void> maximize(const std::string& label) override { return no_window(label); }
  Result<void> unmaximize(const std::string& label) override { return no_window(label); }
  Result<void> set_focus(const std::string& label) override { return no_window(label); }
  Result<void> center(const std::string& label) override { return no_window(label); }
  Result<void> start_dragging(const std::string& label) override { return no_window(label); }
  Result<void> start_resize_dragging(const std::string& label, ResizeDirection) override { return no_window(label); }
  Result<void> set_position(const std::string& label, PhysicalPosition) override { return no_window(label); }
  Result<void> set_size(const std::string& label, PhysicalSize) override { return no_window(label); }
  // std::unexpected<Error> converts to a Result of any value type, so one helper serves every
  // return type below.
  Result<PhysicalSize> inner_size(const std::string& label) override { return no_window(label); }
  Result<PhysicalSize> outer_size(const std::string& label) override { return no_window(label); }
  Result<PhysicalPosition> outer_position(const std::string& label) override { return no_window(label); }
  Result<double> scale_factor(const std::string& label) override { return no_window(label); }
  Result<bool> is_maximized(const std::string& label) override { return no_window(label); }
  Result<bool> is_minimized(const std::string& label) override { return no_window(label); }
  Result<bool> is_visible(const std::string& label) override { return no_window(label); }
  Result<bool> is_decorated(const std::string& label) override { return no_window(label); }
  Result<bool> is_resizable(const std::string& label) override { return no_window(label); }
  Result<bool> is_focused(const std::string& label) override { return no_window(label); }
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override { return no_window(label); }
  Result<std::string> native_handle(const std::string& label) override { return no_window(label); }
  Result<void> navigate(const std::string& label, const std::string&) override { return no_window(label); }
  Result<std::string> url(const std::string& label) override { return no_window(label); }
  Result<void> eval(const std::string& label, std::string) override { return no_window(label); }

  // Without a screen there is no monitor; asking is no failure.
  Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>{}; }
  Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>{}; }
  Result<std::optional<Monitor>> monitor_from_point(double, double) override { return std::optional<Monitor>{}; }
  // Asks the operating system for icon metrics and falls back to 32 by 32 when it gives none.
  std::pair<int, int> icon_metrics() override { return os::system_icon_metrics().value_or(std::pair{32, 32}); }

  // Menus, tray icons and notifications fail with the same stored reason as window creation.
  Result<void> create_menu(const Menu&) override { return refused(); }
  Result<void> create_tray(const TraySettings&) override { return refused(); }
  Result<void> show_notification(const std::string&, const std::string&) override { return refused(); }
  FolderPickResult pick_folder(const std::string&, const std::filesystem::path&, const std::string&,
                               const std::string&) override {
    // The folder picker fails at its prepare step, carrying the stored reason as the error.
    return std::unexpected(FolderPickFailure{FolderPickFailure::Step::prepare, Error{reason_}});
  }

 private:
  // no_window names the label: "main" gives "no window labelled main".
  std::unexpected<Error> refused() const { return make_error(reason_); }
  static std::unexpected<Error> no_window(const std::string& label) { return make_error("no window labelled " + label); }

  // The reason text given to make_no_engine_backend, repeated in every refusal.
  std::string reason_;
};

}  // namespace

// The returned backend owns a copy of reason for its whole lifetime.
std::unique_ptr<Backend> make_no_engine_backend(std::string reason) {
  return std::make_unique<NoEngineBackend>(std::move(reason));
}

}  // namespace deskview
