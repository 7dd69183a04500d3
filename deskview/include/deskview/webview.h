#pragma once
// What a program can do with a window's webview beyond navigation: intercept requests. The shape
// follows the engines' own interception (a filter by URL pattern, then a handler per request that
// either answers from memory or leaves the request to the network).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deskview/error.h"

namespace deskview {

struct WebResourceResponse {
  int status = 200;
  std::string reason = "OK";
  std::string headers;  // "Name: value\r\n" lines, in order, each ended by CR LF
  std::vector<std::uint8_t> body;
};

// One intercepted request. Each accessor can fail as the engine's own calls can; a handler that
// sets no response leaves the request to the network.
class WebResourceRequestedArgs {
 public:
  virtual ~WebResourceRequestedArgs() = default;
  virtual Result<std::string> uri() const = 0;
  virtual Result<std::string> method() const = 0;
  virtual Result<void> set_response(WebResourceResponse response) = 0;
};

// Answers success, or the error of the engine call that failed (the request then goes to the
// network as if no response had been set). Runs on the main thread.
using WebResourceHandler = std::function<Result<void>(WebResourceRequestedArgs&)>;

// The webview of one window, handed to a function that runs on the main thread.
class NativeWebview {
 public:
  virtual ~NativeWebview() = default;
  // Pattern with "*" wildcards over the whole URL, e.g. "https://example.com/*".
  virtual Result<void> add_web_resource_filter(std::string uri_pattern) = 0;
  virtual Result<void> set_web_resource_handler(WebResourceHandler handler) = 0;
  virtual Result<void> navigate(std::string url) = 0;
};

enum class PermissionAnswer { allow, deny, default_handling };

enum class PermissionKind { camera, microphone, geolocation, notifications, clipboard_read, other };

}  // namespace deskview
