// Page calls into the running installer: the real start-up, capability tables and invoke check,
// and its six commands, the folder picker included, on the headless backend. The first input
// byte picks the calling page (bits 0-1) and what the folder dialog answers (bits 2-3: nothing
// chosen, a folder, a folder whose name the rules refuse, a failure); the rest is the text the
// page's bridge sends. Every call that names itself is answered exactly once.
//
// No engine is found beside this program and the manifest of the shipped files is empty, so an
// installation that starts fails at once: nothing is installed or started. A call that ends the
// installer ("close", or an installation that was tried once) is followed by a fresh start.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deskview/app.h"
#include "deskview/page_call.h"
#include "startup.h"
#include "wemlo_setup_assets.h"
#include "headless_program.h"

namespace wemlo::setup {
// The shipped files' manifest: none here.
std::string_view app_manifest_text() { return "{}"; }
}  // namespace wemlo::setup

namespace {

namespace fs = std::filesystem;

constexpr const char* kPages[] = {
    "https://deskview.localhost/index.html",
    "https://deskview.localhost/",
    "https://example.com/index.html",
    "http://deskview.localhost/index.html",
};

fs::path sandbox() {
  std::string pattern = (fs::temp_directory_path() / "wemlo-setup-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  for (const char* folder : {"local", "registry", "home/Desktop"}) fs::create_directories(root / folder);
  ::setenv("XDG_DATA_HOME", (root / "local").c_str(), 1);
  ::setenv("DESKVIEW_REGISTRY_DIR", (root / "registry").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DESKTOP_DIR", (root / "home" / "Desktop").c_str(), 1);
  // No dialog of the system may open.
  ::setenv("DISPLAY", "", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(fs::path(std::getenv("HOME")).parent_path(), ignored);
  });
  return root;
}

class RunningInstaller {
 public:
  RunningInstaller() {
    auto installer = wemlo::setup::prepare_installer();
    if (!installer) std::abort();
    status_ = installer->status;
    program_.emplace(
        [&](std::unique_ptr<deskview::Backend> backend) -> std::optional<deskview::App> {
          deskview::AppBuilder builder;
          wemlo::setup::configure_installer(builder, std::move(*installer));
          const std::pair<int, int> icon_metrics = backend->icon_metrics();
          builder.backend(std::move(backend));
          auto app = builder.build(wemlo::setup::build_installer_config(wemlo_setup_assets(), icon_metrics));
          if (!app) return std::nullopt;
          return *app;
        },
        [](deskview::HeadlessDriver& driver) {
          const auto window = driver.window("main");
          return window && !window->navigations.empty();
        });
  }
  // Ended, or past the one installation attempt it allows.
  bool spent() const {
    return program_->ended() ||
           status_->with([](wemlo::setup::InstallStatus& s) { return s.phase != wemlo::setup::Phase::idle; });
  }
  wemlo::testing::HeadlessProgram& program() { return *program_; }

 private:
  wemlo::setup::StatusHandle status_;
  std::optional<wemlo::testing::HeadlessProgram> program_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = sandbox();
  static std::unique_ptr<RunningInstaller> installer;
  if (size == 0) return 0;
  if (!installer || installer->spent()) {
    installer.reset();
    installer = std::make_unique<RunningInstaller>();
  }
  const std::string page = kPages[data[0] & 3];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A text that names no call is answered by nobody, as a page's would be.
  const auto call = deskview::decode_page_call(text);
  if (!call && !call.error().id) return 0;
  if (call && call->command == "choose_install_directory") {
    switch ((data[0] >> 2) & 3) {
      case 0: break;  // the user closes the dialog
      case 1: installer->program().driver().script_folder_pick(deskview::FolderPick{root / "home" / "Wemlo"}); break;
      case 2: installer->program().driver().script_folder_pick(deskview::FolderPick{root / "home" / "Wemlo."}); break;
      case 3:
        installer->program().driver().script_folder_pick(std::unexpected(
            deskview::FolderPickFailure{deskview::FolderPickFailure::Step::show, deskview::Error{"the dialog failed"}}));
        break;
    }
  }

  installer->program().check_call("main", page, text, page.find("example.com") != std::string::npos);
  return 0;
}
