#pragma once
// A program running on the headless backend in a thread of its own, for the harnesses that send
// it page calls the way its pages' bridge would, and the checks every such call's answer must
// pass whichever program answers it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "deskview/app.h"
#include "deskview/backend.h"
#include "deskview/testing/headless.h"

namespace wemlo::testing {

class HeadlessProgram {
 public:
  using Build = std::function<std::optional<deskview::App>(std::unique_ptr<deskview::Backend>)>;
  using Ready = std::function<bool(deskview::HeadlessDriver&)>;

  // Builds the program on a fresh headless backend and runs its loop until it ends; a program
  // that cannot be built, or is not `ready` within 20 s, is a fault.
  HeadlessProgram(const Build& build, const Ready& ready) {
    auto [backend, driver] = deskview::make_headless_backend();
    driver_.emplace(driver);
    app_ = build(std::move(backend));
    if (!app_) std::abort();
    loop_ = std::thread([this] {
      app_->run_until_exit();
      ended_ = true;
    });
    if (!driver_->wait_for([&] { return ready(*driver_); }, 20000)) std::abort();
  }
  ~HeadlessProgram() {
    if (!ended_) app_->exit(0);
    loop_.join();
  }
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  bool ended() const { return ended_; }
  deskview::HeadlessDriver& driver() { return *driver_; }

  // Sends `text` from the window `label` showing `page_url`. It is answered within 8 s unless the
  // program ends on its page's word meanwhile, a refusal is a text, and a page outside the
  // program's own origins (`foreign_page`) never succeeds; anything else is a fault.
  void check_call(const std::string& label, const std::string& page_url, const std::string& text,
                  bool foreign_page) {
    using namespace std::chrono_literals;
    auto answer = driver_->invoke_text(label, page_url, text);
    for (auto waited = 0ms; answer.wait_for(50ms) != std::future_status::ready; waited += 50ms) {
      if (ended_) return;
      if (waited > 8s) std::abort();
    }
    const deskview::InvokeOutcome outcome = answer.get();
    if (!outcome.ok && !outcome.value.is_string()) std::abort();
    if (outcome.ok && foreign_page) std::abort();
  }

 private:
  std::optional<deskview::HeadlessDriver> driver_;
  std::optional<deskview::App> app_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
};

}  // namespace wemlo::testing
