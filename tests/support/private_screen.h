#pragma once
// An X server of the test's own (Xvfb), which the test can end under a program that uses it.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "deskview/os/process.h"
#include "patience.h"

namespace test_support {

// A screen of the test's own: DISPLAY names it while it lives, and the test can end it under a
// program that uses it.
class PrivateScreen {
 public:
  explicit PrivateScreen(const std::filesystem::path& folder) {
    deskview::os::ProcessOptions server;
    server.program = "/usr/bin/Xvfb";
    // Without -noreset the server starts over whenever its last client leaves, and drops a client
    // still greeting it then: a program starting while a test's poll disconnects could not open
    // the screen at all.
    server.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x800x24"};
    server.std_in = deskview::os::StdStream::null();
    server.std_out = deskview::os::StdStream::to_file(folder / "display-number");
    server.std_err = deskview::os::StdStream::null();
    auto started = deskview::os::start_process(server);
    if (!started) throw std::runtime_error("Xvfb did not start: " + started.error().message);
    server_.emplace(std::move(*started));
    std::string number;
    if (!wait_until([&] { return !(number = read(folder / "display-number")).empty() && number.back() == '\n'; },
                    std::chrono::seconds(20)))
      throw std::runtime_error("Xvfb named no display");
    number.pop_back();
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~PrivateScreen() {
    end();
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
    else unsetenv("DISPLAY");
  }
  PrivateScreen(const PrivateScreen&) = delete;
  PrivateScreen& operator=(const PrivateScreen&) = delete;

  void end() {
    if (!server_) return;
    (void)server_->kill();
    server_->wait();
    server_.reset();
  }

 private:
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<deskview::os::Process> server_;
  std::optional<std::string> old_display_;
};

}  // namespace test_support
