/*
 * Chooses the backend at start from the environment. DESKVIEW_BACKEND=headless gives the headless
 * backend, and any other non-empty value except chromium gives a no-engine backend naming that
 * value. Otherwise, in Chromium builds, the Chromium backend is used when its executable exists
 * and DISPLAY is set.
 */
#include "deskview/default_backend.h"

#include <filesystem>
#include <optional>
#include <string>

#include "deskview/testing/headless.h"
#include "deskview/os/environment.h"
#include "no_engine.h"
#if DESKVIEW_WITH_CHROMIUM
#include "deskview/chromium.h"
#endif

namespace deskview {
namespace {

// An unset variable and an empty one read alike here.
std::string setting(const char* name) { return os::environment_variable(name).value_or(""); }

}  // namespace

std::unique_ptr<Backend> default_backend() {
  const std::string requested = setting("DESKVIEW_BACKEND");
  // Only the backend half of the pair is kept; the other half is discarded.
  if (requested == "headless") return make_headless_backend().first;
  if (!requested.empty() && requested != "chromium")
    return make_no_engine_backend("no webview engine is available: DESKVIEW_BACKEND names no backend of this "
                                  "build (" + requested + ")");

#if DESKVIEW_WITH_CHROMIUM
  ChromiumOptions options;
  // A non-empty DESKVIEW_CHROMIUM replaces the default executable path.
  if (std::string executable = setting("DESKVIEW_CHROMIUM"); !executable.empty()) options.executable = executable;
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path yield false instead of throwing.
  if (!std::filesystem::is_regular_file(options.executable, ec))
    return make_no_engine_backend("no webview engine is available: Chromium is not installed at " +
                                  options.executable.string());
  // A headless engine would run the program with nothing on screen.
  if (setting("DISPLAY").empty())
    return make_no_engine_backend("no screen to show a window on: $DISPLAY is not set");
  return make_chromium_backend(std::move(options));
#else
  return make_no_engine_backend("no webview engine is available: this build has none for this system");
#endif
}

}  // namespace deskview
