// The one way the updater reaches the network: an HTTPS GET of the manifest URL or of an accepted
// package URL, by a client built for that one request (no redirects, fixed time-outs), with one
// direct retry when a local SOCKS5 proxy could not be used. Built on libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <deskview/error.h>
#include <deskview/url.h>

namespace wemlo::desktop {

inline constexpr std::chrono::seconds update_connect_timeout{8};
inline constexpr std::chrono::seconds manifest_timeout{20};
inline constexpr std::chrono::seconds package_timeout{180};

// What the updater hands to the HTTP client. Fields left unset keep the client's defaults.
struct UpdateClientConfig {
  bool https_only = false;
  bool follow_redirects = true;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  bool no_proxy = false;  // false: the proxies of the environment, as libcurl reads them
};

// Applies the three fixed settings: HTTPS only, redirects never followed, connect time-out 8 s.
// Proxy and total time-out are left as given.
UpdateClientConfig configure_update_client(UpdateClientConfig config);

// How tests point the client at a loopback server with its own CA. The program never sets it:
// nothing in the environment or on disk can redirect updates.
struct UpdateNetworkSeam {
  std::string ca_file;                  // trusted instead of the system's CAs
  std::vector<std::string> connect_to;  // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
};

struct UpdateTransfer;  // libcurl handles and the transfer's buffers
class UpdateClient;
class UpdateRequest;
UpdateRequest build_update_request(UpdateClient client, const deskview::Url& url, bool no_cache);

// A client built for one request.
class UpdateClient {
 public:
  UpdateClient(UpdateClient&&) noexcept;
  UpdateClient& operator=(UpdateClient&&) noexcept;
  ~UpdateClient();
  const UpdateClientConfig& config() const;

 private:
  friend deskview::Result<UpdateClient> build_update_client(std::chrono::milliseconds,
                                                            bool, const UpdateNetworkSeam*);
  friend UpdateRequest build_update_request(UpdateClient client, const deskview::Url& url, bool no_cache);
  explicit UpdateClient(std::unique_ptr<UpdateTransfer> t);
  std::unique_ptr<UpdateTransfer> transfer_;
};

// Builds a client: the fixed settings, the given total time-out, and either the environment's
// proxies or none at all. "Update network unavailable" when libcurl cannot make one.
deskview::Result<UpdateClient> build_update_client(
    std::chrono::milliseconds total_timeout, bool no_proxy, const UpdateNetworkSeam* seam = nullptr);

enum class SendFailure { connect, timeout, other };

class UpdateResponse;

// A GET of `url`, with `Cache-Control: no-cache` only when asked.
class UpdateRequest {
 public:
  UpdateRequest(UpdateRequest&&) noexcept;
  ~UpdateRequest();
  // Sends the request and waits for the response head.
  std::expected<UpdateResponse, SendFailure> send() &&;

 private:
  friend UpdateRequest build_update_request(UpdateClient client, const deskview::Url& url, bool no_cache);
  explicit UpdateRequest(std::unique_ptr<UpdateTransfer> t);
  std::unique_ptr<UpdateTransfer> transfer_;
};

UpdateRequest build_update_request(UpdateClient client, const deskview::Url& url, bool no_cache);

// A response whose head has arrived; the body is pulled chunk by chunk, so a caller that stops
// reading holds at most what it kept plus one chunk.
class UpdateResponse {
 public:
  UpdateResponse(UpdateResponse&&) noexcept;
  UpdateResponse& operator=(UpdateResponse&&) noexcept;
  ~UpdateResponse();

  int status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The body's size when the server announced it exactly (Content-Length).
  std::optional<std::uint64_t> size_hint() const;
  // The next piece of the body; nothing at its end; an error text when the transfer failed.
  deskview::Result<std::optional<std::vector<std::uint8_t>>> next_chunk();

 private:
  friend class UpdateRequest;
  explicit UpdateResponse(std::unique_ptr<UpdateTransfer> t);
  std::unique_ptr<UpdateTransfer> transfer_;
};

// True for the only package URLs the updater accepts: https, the update site's host, no port,
// no user, no query or fragment, path "/site-assets/<20 lower-case hex digits>/Wemlo-update.exe".
bool is_update_package_url(const deskview::Url& url);

// True when `value` is a URL with scheme socks5 or socks5h whose host is localhost, an IPv4
// loopback address (127.x.x.x) or ::1.
bool is_local_socks_proxy(std::string_view value);
// Applies is_local_socks_proxy to the first of HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy that
// is set, valid UTF-8 and not empty.
bool local_socks_proxy_configured();

// The updater's HTTPS GET: origin check, one request, and the direct retry described above.
// Errors: "Update origin rejected", "Update network unavailable".
deskview::Result<UpdateResponse> fetch_update_resource(
    const deskview::Url& url, std::chrono::milliseconds total_timeout, bool no_cache,
    const UpdateNetworkSeam* seam = nullptr);

}  // namespace wemlo::desktop
