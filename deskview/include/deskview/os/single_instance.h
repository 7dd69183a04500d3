#pragma once
// One running instance per key and user session. The first process to claim a key runs the
// instance; a later launch of the same user hands over to it and ends. The mechanism is the
// system's (a lock and a local socket here, a named mutex and pipe on Windows); callers see only
// "claim or hand over" and "serve hand-overs".
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deskview/error.h"

namespace deskview::os {

// What a later launch hands over: its arguments and working folder. They travel only when they
// fit one hand-over message whole, and they never change what a hand-over does.
struct HandOver {
  std::vector<std::string> args;
  std::string working_dir;
  bool operator==(const HandOver&) const = default;
};

// Limits of a hand-over, the same on both sides.
inline constexpr int kHandOverConnectTries = 40;
inline constexpr std::chrono::milliseconds kHandOverRetry{25};
// The whole hand-over, from the later launch's first look to the running instance's answer.
inline constexpr std::chrono::milliseconds kHandOverLimit{10'000};
// A later launch sends its message as soon as it is connected; one that has not sent it whole by
// then is let go, so that it holds up no other launch.
inline constexpr std::chrono::milliseconds kHandOverMessageLimit{2'000};
// The largest hand-over message; arguments that do not fit are left out of it.
inline constexpr std::size_t kHandOverMaxMessage = 64 * 1024;

// The running instance's side. Destroying it stops serving and lets the key go.
class InstanceServer {
 public:
  // Called on the server's own thread once per later launch. `answer` tells that launch its
  // hand-over has been dealt with; it may be called from any thread, at most once, also after
  // the server is gone. A launch that gets no answer within kHandOverLimit is let go anyway.
  using OnHandOver = std::function<void(HandOver hand_over, std::function<void()> answer)>;

  struct State;
  explicit InstanceServer(std::unique_ptr<State> state);
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;
  ~InstanceServer();

  // Starts serving later launches; each is served on its own, with its own deadline, so that a
  // slow or silent one delays no other. Called once.
  void serve(OnHandOver on_hand_over);

 private:
  std::unique_ptr<State> state_;
};

// This process is a later launch: it handed its arguments and working folder over to the
// running instance (or gave up after the limits above) and should now end with code 0.
struct HandedOver {};

// Claims `key` for this user session, or hands over when another process holds it. An error
// text when neither is possible.
Result<std::variant<std::unique_ptr<InstanceServer>, HandedOver>> claim_instance(
    std::string_view key);

}  // namespace deskview::os
