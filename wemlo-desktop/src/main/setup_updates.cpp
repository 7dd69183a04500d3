#include "main/setup_updates.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <deskview/os/system.h>

#include "auto_update/start_updates.h"

namespace wemlo::desktop {
namespace {

// The process's own arguments after the program name, as the update package is to receive them.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args = deskview::os::program_arguments();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

void setup_updates(deskview::App& app) {
  UpdateHost host;
  host.current_version = app.config().version;
  host.arguments = own_arguments();
  host.before_exit = [] {};
  // A package that took over ends this process at once: no window exists yet, and nothing of
  // this run may linger beside the installer.
  host.exit_process = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  // Without valid settings nothing is touched, not even the data folder.
  if (!host_updater_config(host)) return;
  auto data_dir = app.local_data_dir();
  if (!data_dir) return;
  if (auto lock = start_updates(*data_dir, std::move(host))) app.manage(std::move(*lock));
}

}  // namespace wemlo::desktop
