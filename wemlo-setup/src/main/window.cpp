#include "window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "deskview/origin.h"
#include "installer.h"

namespace wemlo::setup {
namespace {

// The smaller of the wanted size and the work area's logical extent less the margin; a limit
// that is not a number leaves the wanted size (no lower bound otherwise).
double clamp_to_work_area(double wanted, double physical_extent, double scale) {
  const double limit = physical_extent / scale - kWorkAreaMargin;
  if (std::isnan(limit)) return wanted;
  return std::min(wanted, limit);
}

}  // namespace

deskview::LogicalSize installer_window_size(const std::optional<deskview::Monitor>& primary) {
  if (!primary) return {kWindowWidth, kWindowHeight};
  const auto& area = primary->work_area.size;
  return {clamp_to_work_area(kWindowWidth, area.width, primary->scale_factor),
          clamp_to_work_area(kWindowHeight, area.height, primary->scale_factor)};
}

deskview::Result<void> setup_installer_window(deskview::App& app) {
  auto primary = app.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  const deskview::LogicalSize size = installer_window_size(*primary);

  auto built = deskview::WindowBuilder(app, "main", "index.html")
                   .use_https_scheme(true)
                   .title(app.config().product_name)
                   .inner_size(size.width, size.height)
                   .center()
                   .resizable(false)
                   .decorations(false)
                   .shadow(false)
                   .transparent(true)
                   .background_color(deskview::Color{0, 0, 0, 0})
                   .devtools(kDeveloperTools)
                   .on_navigation(allow_installer_navigation)
                   .on_new_window(refuse_installer_new_window)
                   .on_permission(deny_installer_permission)
                   .build();
  if (!built) return std::unexpected(built.error());
  return {};
}

bool allow_installer_navigation(const deskview::Url& url) {
  return url.host && *url.host == deskview::kLocalAppHost && url.scheme == "https" &&
         (url.path == "/" || url.path == "/index.html");
}

deskview::NewWindowAnswer refuse_installer_new_window(const deskview::Url&, const std::string&) {
  return deskview::NewWindowAnswer::deny;
}

deskview::PermissionAnswer deny_installer_permission(deskview::Window&, deskview::PermissionKind) {
  return deskview::PermissionAnswer::deny;
}

void on_installer_window_event(deskview::Window& window, deskview::WindowEvent& event) {
  if (event.kind != deskview::WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  deskview::App app = window.app();
  const Phase phase = app.state<Installer>().status->with([](InstallStatus& s) { return s.phase; });
  if (phase == Phase::progress) return;
  app.exit(exit_code_for_phase(phase));
}

void on_installer_engine_lost(deskview::App& app) {
  StatusHandle status = app.state<Installer>().status;
  auto phase_now = [status] { return status->with([](InstallStatus& s) { return s.phase; }); };
  // Out of an installation the program leaves at once, holding nothing longer than its loop.
  if (const Phase phase = phase_now(); phase != Phase::progress) return app.exit(exit_code_for_phase(phase));
  // Not on the main thread: the worker may run for a long time yet, and it needs nothing of it.
  std::thread([app, phase_now]() mutable {
    for (;;) {
      const Phase phase = phase_now();
      if (phase != Phase::progress) {
        app.exit(exit_code_for_phase(phase));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

}  // namespace wemlo::setup
