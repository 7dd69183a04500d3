// Page calls into the running desktop program: the real start-up, capability tables and invoke
// check, and the program's own commands, on the headless backend. The first input byte picks the
// calling window and the page it shows; the rest is the text the page's bridge sends. Every call
// that names itself is answered exactly once; a call the invoke check refuses never reaches a
// command. A call that ends the program ("quit" from the tray menu) is followed by a fresh start.
//
// The update thread is kept from starting (its folder cannot be made): nothing here may reach the
// network.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <deskview/page_call.h>

#include "main/build_settings.h"
#include "main/run_app.h"
#include "headless_program.h"

namespace {

namespace fs = std::filesystem;

struct Caller {
  const char* label;
  std::string page_url;
};

const Caller kCallers[] = {
    {"main", "https://" + std::string(wemlo::desktop::kConnectedHost) + "/"},
    {"main", "https://deskview.localhost/desktop-bootstrap.html"},
    {"tray-menu", "https://deskview.localhost/wemlo-tray-menu.html"},
    {"main", "https://example.com/"},
};

fs::path private_folders() {
  std::string pattern = (fs::temp_directory_path() / "wemlo-desktop-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(root / "data" / std::string(wemlo::desktop::kAppIdentifier));
  std::ofstream(root / "data" / std::string(wemlo::desktop::kAppIdentifier) / "updates") << "not a folder";
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(fs::path(std::getenv("XDG_DATA_HOME")).parent_path(), ignored);
  });
  return root;
}

std::unique_ptr<wemlo::testing::HeadlessProgram> start_desktop() {
  return std::make_unique<wemlo::testing::HeadlessProgram>(
      [](std::unique_ptr<deskview::Backend> backend) -> std::optional<deskview::App> {
        auto holder = std::make_shared<std::unique_ptr<deskview::Backend>>(std::move(backend));
        return wemlo::desktop::build_desktop_app([holder] { return std::move(*holder); });
      },
      // The main window reaches the connected origin once the setup hook has run.
      [](deskview::HeadlessDriver& driver) {
        auto main = driver.window("main");
        return main && main->url == kCallers[0].page_url;
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folders = private_folders();
  static std::unique_ptr<wemlo::testing::HeadlessProgram> desktop;
  if (size == 0) return 0;
  if (!desktop || desktop->ended()) {
    desktop.reset();
    desktop = start_desktop();
  }
  const Caller& caller = kCallers[data[0] % std::size(kCallers)];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A text that names no call is answered by nobody, as a page's would be.
  const auto call = deskview::decode_page_call(text);
  if (!call && !call.error().id) return 0;
  // Pages outside the program's own origins and windows it does not know reach no command.
  desktop->check_call(caller.label, caller.page_url, text, caller.page_url == "https://example.com/");
  return 0;
}
