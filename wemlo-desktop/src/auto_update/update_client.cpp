/*
 * Wraps libcurl for the updater as a chain of owners of one heap-held UpdateTransfer.
 * build_update_client makes the easy and multi handles and sets their options;
 * build_update_request takes the transfer and adds the URL; send attaches it to the multi handle
 * and drives it until the response head is in; UpdateResponse then pulls the body through
 * next_chunk. Each step moves the transfer on by unique_ptr, so the address given to the callbacks
 * never changes. fetch_update_resource checks the URL's origin and sends, and retries once without
 * a proxy when a local SOCKS proxy is configured and the first attempt failed to connect or timed
 * out.
 */
#include "update_client.h"

#include <new>

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <deskview/utf8.h>

#include "texts.h"
#include "update_site.h"

namespace wemlo::desktop {

// Everything one request needs. It lives on the heap so that the pointer given to libcurl as
// HEADERDATA and WRITEDATA stays valid while UpdateClient, UpdateRequest and UpdateResponse hand
// it on.
struct UpdateTransfer {
  UpdateClientConfig config;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;
  // Set by send once the easy handle is in the multi handle; the destructor removes the handle
  // from the multi handle only then.
  bool attached = false;

  // Response head.
  bool head_done = false;
  // Status of the latest header block; 0 when its status line had no space.
  int status = 0;
  // Holds only the last header block's fields: each status line clears the list, so an interim 100
  // response leaves nothing behind.
  std::vector<std::pair<std::string, std::string>> response_headers;
  // The body bytes of the last round of work, not yet taken by the reader.
  std::vector<std::uint8_t> pending;
  // finished and result come from the multi handle's done message, or from a failed
  // curl_multi_perform.
  bool finished = false;
  CURLcode result = CURLE_OK;

  // Order matters: the easy handle leaves the multi handle before either is cleaned up, and the
  // lists are freed only after the easy handle that refers to them is gone.
  ~UpdateTransfer() {
    if (multi && easy && attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  // libcurl's callbacks are called from C code: no exception may leave them. Running out of
  // memory for a header or a chunk fails the transfer instead (a short count tells libcurl so).
  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) noexcept {
    try {
      return take_header(data, size, count, self_ptr);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) noexcept {
    try {
      return take_body(data, size, count, self_ptr);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }

  // Trace for "HTTP/1.1 200 OK\r\n": the trailing CR/LF is trimmed, the first space is at index 8,
  // and the three characters after it give 200. A later blank line then ends the head. After
  // "HTTP/1.1 100 Continue" the blank line does not end it, and waiting goes on for the next
  // block.
  static size_t take_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<UpdateTransfer*>(self_ptr);
    std::string_view line(data, size * count);
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (trimmed.starts_with("HTTP/")) {
      // A new header block: an interim (1xx) response may come first.
      self->response_headers.clear();
      auto sp = trimmed.find(' ');
      self->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(trimmed.substr(sp + 1, 3)).c_str());
    } else if (trimmed.empty()) {
      // Status 0 also counts as final, so an unparsable status line cannot leave send waiting for
      // a head.
      if (self->status >= 200 || self->status < 100) self->head_done = true;
    } else if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
      auto value = trimmed.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      self->response_headers.emplace_back(std::string(trimmed.substr(0, colon)), std::string(value));
    }
    // Every byte is reported as taken, including lines with no colon, which are dropped.
    return size * count;
  }

  static size_t take_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<UpdateTransfer*>(self_ptr);
    // Body data means the head is over, even if no blank line was seen.
    self->head_done = true;
    // Collects what one round of libcurl work delivers (libcurl bounds a round to a limited number
    // of socket reads); the reader takes it as one chunk before the next round runs.
    self->pending.insert(self->pending.end(), reinterpret_cast<std::uint8_t*>(data),
                         reinterpret_cast<std::uint8_t*>(data) + size * count);
    return size * count;
  }

  // One round of libcurl work: transfer what is ready, then wait briefly for the socket.
  void drive() {
    int running = 0;
    // A multi-level failure ends the transfer with CURLE_FAILED_INIT. classify maps that to other,
    // and next_chunk reports libcurl's text for it.
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      finished = true;
      result = CURLE_FAILED_INIT;
      return;
    }
    int left = 0;
    // Drains every queued message; only the done message for this transfer's easy handle sets the
    // result.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
    // Waits at most 200 ms for socket activity, so each loop in send or next_chunk checks back at
    // least that often.
    if (!finished && running) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
  }
};

namespace {

void global_init() {
  static std::once_flag once;
  // curl_global_init runs once per process, even when clients are built from several threads at
  // once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sorts a failed transfer for fetch_update_resource: only connect and timeout can lead to the
// direct retry.
SendFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return SendFailure::timeout;
    // The connection could not be established: name resolution, TCP, the proxy's handshake or TLS.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return SendFailure::connect;
    default:
      return SendFailure::other;
  }
}

}  // namespace

// Example: the 8 s update_connect_timeout becomes 8000 ms. The input's proxy and total time-out
// pass through untouched.
UpdateClientConfig configure_update_client(UpdateClientConfig config) {
  config.https_only = true;
  config.follow_redirects = false;
  config.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(update_connect_timeout);
  return config;
}

// The special members are defined here, where UpdateTransfer is complete, as unique_ptr's deleter
// requires.
UpdateClient::UpdateClient(std::unique_ptr<UpdateTransfer> t) : transfer_(std::move(t)) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;
// Reads through transfer_, so it is valid only before build_update_request has taken the transfer.
const UpdateClientConfig& UpdateClient::config() const { return transfer_->config; }

deskview::Result<UpdateClient> build_update_client(std::chrono::milliseconds total_timeout,
                                                   bool no_proxy,
                                                   const UpdateNetworkSeam* seam) {
  global_init();
  auto unavailable = [] { return deskview::make_error(std::string(texts::update_network_unavailable)); };
  UpdateClientConfig config = configure_update_client({});
  config.total_timeout = total_timeout;
  config.no_proxy = no_proxy;

  auto t = std::make_unique<UpdateTransfer>();
  t->config = config;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  // The destructor releases a partly built transfer on this and every later early return.
  if (!t->easy || !t->multi) return unavailable();
  CURL* e = t->easy;
  // NOSIGNAL keeps libcurl's time-outs from using signals in the update thread. With https_only
  // set, requests and any redirect are limited to https, and redirects are not followed at all.
  bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, config.https_only ? "https" : "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(config.connect_timeout->count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(total_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &UpdateTransfer::on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &UpdateTransfer::on_body) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()) == CURLE_OK;
  // An empty proxy switches proxies off and stops libcurl from reading the environment for one.
  if (ok && no_proxy) ok = curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  // The seam only adds a CA file and connection targets; without it libcurl uses its default CA
  // settings and normal host resolution.
  if (ok && seam) {
    if (!seam->ca_file.empty()) ok = curl_easy_setopt(e, CURLOPT_CAINFO, seam->ca_file.c_str()) == CURLE_OK;
    for (const auto& entry : seam->connect_to) {
      // Each entry is appended to the transfer's own list, which lives as long as the easy handle.
      // An allocation failure ends the build as network unavailable.
      auto* next = curl_slist_append(t->connect_to, entry.c_str());
      if (!next) return unavailable();
      t->connect_to = next;
    }
    if (ok && t->connect_to) ok = curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to) == CURLE_OK;
  }
  if (!ok) return unavailable();
  return UpdateClient(std::move(t));
}

UpdateRequest::UpdateRequest(std::unique_ptr<UpdateTransfer> t) : transfer_(std::move(t)) {}
UpdateRequest::UpdateRequest(UpdateRequest&&) noexcept = default;
UpdateRequest::~UpdateRequest() = default;

// Consumes the client: its transfer moves into the request, leaving the client empty.
UpdateRequest build_update_request(UpdateClient client, const deskview::Url& url, bool no_cache) {
  auto t = std::move(client.transfer_);
  // The serialized URL is kept in the transfer for as long as the handle lives.
  t->url = url.serialize();
  curl_easy_setopt(t->easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(t->easy, CURLOPT_HTTPGET, 1L);
  if (no_cache) {
    // The header list is owned by the transfer and freed by its destructor.
    t->headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headers);
  }
  return UpdateRequest(std::move(t));
}

// Rvalue-only: sending consumes the request, and a request whose transfer is already gone fails as
// other.
std::expected<UpdateResponse, SendFailure> UpdateRequest::send() && {
  auto t = std::move(transfer_);
  if (!t) return std::unexpected(SendFailure::other);
  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) return std::unexpected(SendFailure::other);
  t->attached = true;
  while (!t->head_done && !t->finished) t->drive();
  // Once the head is in, a failure belongs to the body and shows when it is read.
  if (!t->head_done) return std::unexpected(t->result != CURLE_OK ? classify(t->result) : SendFailure::other);
  // The transfer stays attached and in progress; the response drives the rest of it.
  return UpdateResponse(std::move(t));
}

UpdateResponse::UpdateResponse(std::unique_ptr<UpdateTransfer> t) : transfer_(std::move(t)) {}
UpdateResponse::UpdateResponse(UpdateResponse&&) noexcept = default;
UpdateResponse& UpdateResponse::operator=(UpdateResponse&&) noexcept = default;
UpdateResponse::~UpdateResponse() = default;

int UpdateResponse::status() const { return transfer_->status; }

const std::vector<std::pair<std::string, std::string>>& UpdateResponse::headers() const {
  return transfer_->response_headers;
}

std::optional<std::uint64_t> UpdateResponse::size_hint() const {
  // libcurl reports -1 when the length is unknown, for example with chunked encoding; any negative
  // value gives nullopt.
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0)
    return std::nullopt;
  return std::uint64_t(length);
}

deskview::Result<std::optional<std::vector<std::uint8_t>>> UpdateResponse::next_chunk() {
  auto& t = *transfer_;
  for (;;) {
    // Pending bytes are handed over before the finished state is checked, so data that arrived
    // before a failure is still read before the error.
    if (!t.pending.empty()) {
      std::vector<std::uint8_t> chunk = std::move(t.pending);
      // Resets the moved-from vector to a known empty state for the next round.
      t.pending.clear();
      return chunk;
    }
    if (t.finished) {
      // The error text is libcurl's description of the result code.
      if (t.result != CURLE_OK) return deskview::make_error(std::string(curl_easy_strerror(t.result)));
      return std::nullopt;
    }
    t.drive();
  }
}

// Example of an accepted path: /site-assets/0123456789abcdef0123/Wemlo-update.exe. An upper-case
// hex digit, a folder of 19 or 21 characters, an explicit port or any query rejects the URL.
bool is_update_package_url(const deskview::Url& url) {
  if (url.scheme != "https" || url.host != UPDATE_SITE_HOST) return false;
  if (url.port || !url.username.empty() || url.password || url.query || url.fragment || url.has_opaque_path)
    return false;
  const auto p = url.path_segments();
  if (p.size() != 3 || p[0] != "site-assets" || p[2] != "Wemlo-update.exe" || p[1].size() != 20)
    return false;
  for (char c : p[1])
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

// Four decimal parts of 0 to 255 without leading zeros, the first 127: the only form of an IPv4
// loopback address that the system's text-to-address conversion accepts.
bool is_loopback_ipv4(std::string_view text) {
  int parts = 0;
  int first = -1;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return false;
    if (first < 0) first = value;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool is_local_socks_proxy(std::string_view value) {
  auto url = deskview::parse_url(value);
  // Any scheme other than socks5 or socks5h, or a URL without a host, is not local.
  if (!url || (url->scheme != "socks5" && url->scheme != "socks5h") || !url->host) return false;
  std::string_view host = *url->host;
  // Case-insensitive match of "localhost": OR-ing with 0x20 lowers ASCII letters, so "LocalHost"
  // passes.
  if (host.size() == 9) {
    bool localhost = true;
    for (std::size_t i = 0; i < 9; ++i)
      localhost = localhost && (host[i] | 0x20) == "localhost"[i];
    if (localhost) return true;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // The URL parser gives IPv6 addresses in their one canonical form; loopback is "::1".
  if (host == "::1") return true;
  // Brackets were stripped above, so "[::1]" matched as "::1"; whatever host remains is tried as
  // dotted IPv4.
  return is_loopback_ipv4(host);
}

bool local_socks_proxy_configured() {
  // Only the first variable that is set, non-empty and valid UTF-8 decides. Later ones are not
  // consulted, even when that first one is not a local SOCKS proxy.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(name);
    if (!value || !*value || !deskview::is_valid_utf8(value)) continue;
    return is_local_socks_proxy(value);
  }
  return false;
}

deskview::Result<UpdateResponse> fetch_update_resource(const deskview::Url& url,
                                                       std::chrono::milliseconds total_timeout,
                                                       bool no_cache,
                                                       const UpdateNetworkSeam* seam) {
  auto network_unavailable = [] { return deskview::make_error(std::string(texts::update_network_unavailable)); };
  // The serialized URL must equal UPDATE_MANIFEST_URL character for character; any other URL must
  // pass the package URL rule.
  if (url.serialize() != UPDATE_MANIFEST_URL && !is_update_package_url(url))
    return deskview::make_error(std::string(texts::update_origin_rejected));
  // The first attempt uses the environment's proxies, as libcurl reads them.
  auto client = build_update_client(total_timeout, false, seam);
  if (!client) return std::unexpected(client.error());
  auto first = build_update_request(std::move(*client), url, no_cache).send();
  const bool local_socks = local_socks_proxy_configured();
  if (first) return std::move(*first);
  // SendFailure::other never retries; connect and timeout retry only when a local SOCKS proxy is
  // configured. A failed retry also reports network unavailable, not the kind of the second
  // failure.
  if (first.error() == SendFailure::other || !local_socks) return network_unavailable();
  // The local SOCKS proxy could not carry the request: try once without any proxy.
  auto direct = build_update_client(total_timeout, true, seam);
  if (!direct) return std::unexpected(direct.error());
  auto second = build_update_request(std::move(*direct), url, no_cache).send();
  if (!second) return network_unavailable();
  return std::move(*second);
}

}  // namespace wemlo::desktop
