// Page calls into the running desktop program: the real start-up, capability tables and invoke
// check, and the program's own commands, on the headless backend. The first input byte picks the
// calling window and the page it shows; the rest is the text the page's bridge sends. Every call
// that names itself is answered exactly once; a call the invoke check refuses never reaches a
// command. A call that ends the program ("quit" from the tray menu) is followed by a fresh start.
//
// The update thread is kept from starting (its folder cannot be made): nothing here may reach the
// network.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <deskview/testing/headless.h>
#include <deskview/page_call.h>

#include "main/build_settings.h"
#include "main/run_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

class Desktop {
 public:
  Desktop() {
    auto [backend, driver] = deskview::make_headless_backend();
    driver_.emplace(driver);
    auto holder = std::make_shared<std::unique_ptr<deskview::Backend>>(std::move(backend));
    app_.emplace(wemlo::desktop::build_desktop_app([holder] { return std::move(*holder); }));
    loop_ = std::thread([this] {
      app_->run_until_exit();
      ended_ = true;
    });
    // The main window reaches the connected origin once the setup hook has run.
    if (!driver_->wait_for([&] {
          auto main = driver_->window("main");
          return main && main->url == kCallers[0].page_url;
        }, 20000))
      std::abort();
  }
  ~Desktop() {
    if (!ended_) app_->exit(0);
    loop_.join();
  }
  bool ended() const { return ended_; }
  deskview::HeadlessDriver& driver() { return *driver_; }

 private:
  std::optional<deskview::HeadlessDriver> driver_;
  std::optional<deskview::App> app_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path folders = private_folders();
  static std::unique_ptr<Desktop> desktop;
  if (size == 0) return 0;
  if (!desktop || desktop->ended()) {
    desktop.reset();
    desktop = std::make_unique<Desktop>();
  }
  const Caller& caller = kCallers[data[0] % std::size(kCallers)];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A text that names no call is answered by nobody, as a page's would be.
  const auto call = deskview::decode_page_call(text);
  if (!call && !call.error().id) return 0;

  auto answer = desktop->driver().invoke_text(caller.label, caller.page_url, text);
  for (auto waited = 0ms; answer.wait_for(50ms) != std::future_status::ready; waited += 50ms) {
    // The program may end on its own page's word; a call it never answers while running is a fault.
    if (desktop->ended()) return 0;
    if (waited > 8s) std::abort();
  }
  const deskview::InvokeOutcome outcome = answer.get();
  if (!outcome.ok && !outcome.value.is_string()) std::abort();
  // Pages outside the program's own origins and windows it does not know reach no command.
  if (outcome.ok && caller.page_url == "https://example.com/") std::abort();
  return 0;
}
