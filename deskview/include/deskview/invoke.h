#pragma once
// Page commands: a page calls window.__DESKVIEW__.invoke(command, args); the framework checks the
// capability tables, then hands the call to the program's invoke handler on the main thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "deskview/error.h"
#include "deskview/window.h"

namespace deskview {

// Answers one page call exactly once; later answers are ignored. Any thread may answer, so an
// asynchronous command can move its responder into a runtime task.
class Responder {
 public:
  using Reply = std::function<void(bool ok, nlohmann::json value)>;
  explicit Responder(Reply reply);
  void resolve(nlohmann::json value) const;
  void reject(std::string error_text) const;
  // A failed framework result's display text, unchanged.
  void reject(const Error& error) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct InvokeRequest {
  std::string command;
  nlohmann::json args;  // the page's argument record (an object, or null when none was given)
  Window window;        // the calling window, found by the framework
  std::string webview_label;
  Responder responder;
};

// Calls of one window waiting for the main loop at most; a further call is refused at once.
inline constexpr std::size_t kMaxQueuedCalls = 256;

// True when the handler takes the command (and then answers it); false lets the framework reject
// the call with "Command <name> not found".
using InvokeHandler = std::function<bool(InvokeRequest& request)>;

// Decodes one key of the argument record. A missing key or a value of another type fails with the
// framework's argument error, which names the command and the key.
template <class T>
Result<T> arg(const InvokeRequest& request, const char* key);

template <>
Result<std::string> arg<std::string>(const InvokeRequest& request, const char* key);
template <>
Result<bool> arg<bool>(const InvokeRequest& request, const char* key);

}  // namespace deskview
