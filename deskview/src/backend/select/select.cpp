#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "deskview/backend.h"
#if DESKVIEW_WITH_CHROMIUM
#include "deskview/chromium.h"
#endif
#include "deskview/headless.h"

namespace deskview {

std::unique_ptr<Backend> default_backend() {
  const char* requested = std::getenv("DESKVIEW_BACKEND");
  const std::string_view choice = requested ? requested : "";
  if (choice == "headless") return make_headless_backend().first;

  // --- engine backends: each adds its choice here -------------------------------------------
  // (DESKVIEW_BACKEND=<name>, or its own test that it can run here, answering its backend.)
#if DESKVIEW_WITH_CHROMIUM
  // Debian's Chromium when it is installed: in windows under a display, else headless.
  if (std::filesystem::exists(kDebianChromium)) {
    ChromiumOptions options;
    options.headless = std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0';
    return make_chromium_backend(std::move(options));
  }
#endif
  // --- end of engine backends ---------------------------------------------------------------

  return make_headless_backend().first;
}

}  // namespace deskview
