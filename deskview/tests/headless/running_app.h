#pragma once
// An application on the headless backend whose main loop runs on a thread of its own, so that
// the test thread can drive it like the engine and the user would.
#include <future>
#include <optional>
#include <thread>

#include "deskview/app.h"
#include "deskview/testing/headless.h"

namespace deskview::testing {

inline EmbeddedConfig basic_config() {
  EmbeddedConfig config;
  config.product_name = "Test";
  config.version = "1.0.0";
  config.identifier = "org.deskview.test";
  return config;
}

class RunningApp {
 public:
  // `builder` gets the headless backend; the loop starts at once and the call returns once it
  // runs (and so once the setup hook has run).
  RunningApp(AppBuilder& builder, EmbeddedConfig config) {
    auto [backend, driver] = make_headless_backend();
    driver_.emplace(driver);
    builder.backend(std::move(backend));
    auto built = builder.build(std::move(config));
    if (!built) {
      build_error = built.error().display();
      return;
    }
    app_.emplace(std::move(*built));
    loop_ = std::thread([this] { exit_code_.set_value(app_->run_until_exit()); });
    std::promise<void> running;
    app_->post([&] { running.set_value(); });
    running.get_future().wait();
  }
  ~RunningApp() {
    if (!app_) return;
    app_->exit(0);
    loop_.join();
  }

  App& app() { return *app_; }
  HeadlessDriver& driver() { return *driver_; }
  bool built() const { return app_.has_value(); }
  std::future<int> exit_code() { return exit_code_.get_future(); }
  // Runs `f` on the main thread and waits for it.
  template <class F>
  auto on_main(F f) {
    return app_->run_on_main(std::move(f));
  }

  std::string build_error;

 private:
  std::optional<HeadlessDriver> driver_;
  std::optional<App> app_;
  std::promise<int> exit_code_;
  std::thread loop_;
};

}  // namespace deskview::testing
