// deskview_single_instance_helper first <identifier> <report file>
//   Becomes the running instance, prints "ready" once built, writes what the first later launch
//   hands over to <report file> as JSON and exits 0 (or 4 after 30 s without a launch).
// deskview_single_instance_helper later <identifier> [args...]
//   A later launch: expected to hand over and end with 0 inside the build; exits 3 when it
//   found itself to be the first instance after all.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "deskview/app.h"
#include "deskview/testing/headless.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  deskview::EmbeddedConfig config;
  config.product_name = "Helper";
  config.identifier = argv[2];
  const std::string report = mode == "first" && argc > 3 ? argv[3] : "";

  deskview::AppBuilder builder;
  builder.backend(deskview::make_headless_backend().first);
  builder.single_instance([report](deskview::App& app, std::vector<std::string> args, std::string cwd) {
    std::ofstream(report) << nlohmann::json{{"args", args}, {"cwd", cwd}, {"main", app.is_main_thread()}}.dump();
    app.exit(0);
  });
  auto app = builder.build(config);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().display().c_str());
    return 1;
  }
  if (mode != "first") return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread([app = *app]() mutable {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    app.exit(4);
  }).detach();
  return app->run_until_exit();
}
