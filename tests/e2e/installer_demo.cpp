// Plays a user through the installer on the real engine, for the run script on a machine without
// a display of its own (it runs under Xvfb there): shows the installer, saves a screenshot, clicks
// "Установить", waits for the end, saves another, clicks "Открыть Wemlo" and reports the process
// of the application it opened.
//
//   wemlo-installer-demo <screenshot folder> <file for the opened application's process id>
//
// The environment decides where things go (XDG_DATA_HOME, WEMLO_REGISTRY_DIR, XDG_RUNTIME_DIR):
// the run script points it at a temporary folder. engine.exe must lie beside this program.
#include <iostream>

#include "deskview/os/paths.h"
#include "installer_session.h"

namespace {

using namespace wemlo::e2e;

int fail(const std::string& what) {
  std::cerr << "wemlo-installer-demo: " << what << "\n";
  return 1;
}

int run(const fs::path& shots, const fs::path& pid_file) {
  if (!have_chromium()) return fail("Chromium is not installed");
  // The engine's profile goes beside the process id file, in the caller's temporary folder.
  const fs::path scratch = fs::absolute(pid_file).parent_path();
  InstallerSession setup(shots, "installer-demo", scratch);
  Page& page = setup.page();
  if (!setup.page_ready()) return fail("the installer page did not come up");
  const std::string folder = page.value("document.getElementById('wemlo-install-path').value").get<std::string>();
  std::cout << "Installer open; installing into " << folder << "\n";
  page.screenshot(shots / "installer.png");

  if (!page.click("[data-action=install]")) return fail("no install button");
  if (!setup.phase_is("done", std::chrono::seconds(180))) {
    page.screenshot(shots / "installer-failed.png");
    return fail("the installation did not finish: " + page.text(".w-error"));
  }
  std::cout << "Installed: " << page.text(".w-title") << "\n";
  page.screenshot(shots / "installer-done.png");

  if (!page.click("[data-action=open]")) return fail("no open button");
  const auto code = setup.exit_code(std::chrono::seconds(30));
  if (code != 0) return fail("the installer did not end after opening the application");

  const auto installed = deskview::os::host_path_of(folder);
  if (!installed) return fail("cannot read the folder " + folder);
  std::vector<int> desktop;
  if (!wait_until([&] { return !(desktop = processes_running(*installed / "wemlo-desktop.exe")).empty(); }))
    return fail("the installed application is not running");
  std::ofstream(pid_file) << desktop.front() << "\n";
  std::cout << "Wemlo started from " << (*installed / "wemlo-desktop.exe").string() << " (process " << desktop.front()
            << ")\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: wemlo-installer-demo <screenshot folder> <pid file>");
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
