// The download client against a real HTTPS server on loopback, real SOCKS5 proxies (microsocks)
// and a proxy that accepts and never answers.
#include <gtest/gtest.h>

#include "test_support.h"
#include "texts.h"
#include "update_client.h"

namespace wemlo::desktop {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The update site's host name from the UPDATE_SITE_HOST definition. Every URL built in these tests
// uses it, and the manifest request must carry it unchanged as its Host header.
const std::string host(UPDATE_SITE_HOST);
// A package path of the only accepted shape: /site-assets/, then exactly twenty lowercase hex
// digits, then Wemlo-update.exe. The cases in PackageUrlRule each change one part of it:
// uppercase, 19 or 21 digits, a non-hex letter, a lowercase file name or a percent-encoded hyphen.
const std::string package_path = "/site-assets/0123456789abcdef0123/Wemlo-update.exe";

// Parses a URL for a test. A parse failure is recorded as a non-fatal failure that names the text,
// and an empty Url comes back so the caller's own expectation still runs against it.
deskview::Url url(const std::string& text) {
  auto u = deskview::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(deskview::Url{});
}

// Only https, the exact host, no port or the default 443, and the exact path shape pass. The
// ":443" case passes because parsing drops the default port, just as the ".." case is normalised.
TEST(PackageUrlRule, AcceptsOnlyTheOneForm) {
  const std::string base = "https://" + host;
  struct Case {
    std::string text;
    bool ok;
  };
  // An empty query "?" and an empty fragment "#" are rejected like real ones. So are user info
  // with an empty name, a trailing dot on the host, a doubled slash and a trailing slash, so
  // spellings that lead to the same resource do not pass either.
  for (const auto& c : std::vector<Case>{
           {base + package_path, true},
           {base + ":443" + package_path, true},
           {"https://" + std::string(UPDATE_SITE_HOST) + "." + package_path, false},
           {base + "/site-assets/0123456789ABCDEF0123/Wemlo-update.exe", false},
           {base + "/site-assets/0123456789abcdef012/Wemlo-update.exe", false},
           {base + "/site-assets/0123456789abcdef01234/Wemlo-update.exe", false},
           {base + "/site-assets/0123456789abcdeg0123/Wemlo-update.exe", false},
           {base + package_path + "?", false},
           {base + package_path + "?a=1", false},
           {base + package_path + "#", false},
           {"https://user@" + host + package_path, false},
           {"https://:pw@" + host + package_path, false},
           {base + ":8443" + package_path, false},
           {base + package_path + "/", false},
           {base + "//site-assets/0123456789abcdef0123/Wemlo-update.exe", false},
           {base + "/site-assets/0123456789abcdef0123/wemlo-update.exe", false},
           {base + "/site-assets/0123456789abcdef0123/Wemlo%2Dupdate.exe", false},
           {base + "/site-assets/x/../0123456789abcdef0123/Wemlo-update.exe", true},  // normalised first
           {"https://other.example" + package_path, false},
           {"http://" + host + package_path, false},
           {base + "/desktop-update.json", false},
       }) {
    EXPECT_EQ(is_update_package_url(url(c.text)), c.ok) << c.text;
  }
}

TEST(LocalSocksProxy, Condition) {
  struct Case {
    const char* value;
    bool local;
  };
  for (auto c : std::vector<Case>{{"socks5h://LOCALHOST:1080", true},
                                  {"socks5://localhost", true},
                                  {"socks5://[::1]:9050", true},
                                  {"socks5://127.0.0.2:1080", true},
                                  {"socks5h://127.255.255.254:1", true},
                                  {"socks5://10.0.0.1:1080", false},
                                  {"socks5://[::ffff:127.0.0.1]:1080", false},
                                  {"socks5://[0:0:0:0:0:0:0:1]:1080", true},
                                  {"socks5://", false},
                                  {"socks5:localhost", false},
                                  {"socks4://127.0.0.1:1080", false},
                                  {"socks://127.0.0.1:1080", false},
                                  {"http://127.0.0.1:3128", false},
                                  {"127.0.0.1:1080", false},
                                  {"socks5://127.1:1080", false},
                                  {"socks5://0127.0.0.1:1080", false},
                                  {"socks5://localhost.:1080", false},
                                  {"socks5://user:pw@localhost:1080", true}}) {
    EXPECT_EQ(is_local_socks_proxy(c.value), c.local) << c.value;
  }
}

// HTTPS_PROXY or https_proxy is looked at before ALL_PROXY or all_proxy. Only the first value that
// is set, non-empty and valid UTF-8 decides. An HTTP proxy found first gives false even when a
// later variable names a local SOCKS proxy, and nothing set at all also gives false.
TEST(LocalSocksProxy, OnlyTheFirstNonEmptyVariableCounts) {
  auto clean = test::no_proxies();
  struct Case {
    const char *https_upper, *https_lower, *all_upper, *all_lower;
    bool local;
  };
  for (auto c : std::vector<Case>{
           {"socks5://127.0.0.1:1", nullptr, nullptr, nullptr, true},
           {"http://127.0.0.1:3128", nullptr, "socks5://127.0.0.1:1", nullptr, false},
           {"", nullptr, "socks5h://localhost:1", nullptr, true},
           {nullptr, "", nullptr, "socks5://[::1]:1", true},
           {nullptr, "socks5://10.0.0.1:1", "socks5://127.0.0.1:1", nullptr, false},
           {"\xff\xfe", nullptr, "socks5://127.0.0.1:1", nullptr, true},  // not UTF-8: skipped
           {nullptr, nullptr, nullptr, nullptr, false},
       }) {
    test::ScopedEnv env{{"HTTPS_PROXY", c.https_upper}, {"https_proxy", c.https_lower},
                        {"ALL_PROXY", c.all_upper},     {"all_proxy", c.all_lower}};
    EXPECT_EQ(local_socks_proxy_configured(), c.local)
        << (c.https_upper ? c.https_upper : "-") << " " << (c.all_upper ? c.all_upper : "-");
  }
}

// configure_update_client sets https_only on, redirects off and an 8000 ms connect timeout. The
// caller's total timeout, 180 s here compared as 180000 ms, and its no_proxy flag come back
// unchanged.
TEST(UpdateClientConfig, FixedSettingsLeaveProxyAndTotalTimeOutAlone) {
  UpdateClientConfig in;
  in.total_timeout = 180s;
  in.no_proxy = true;
  auto out = configure_update_client(in);
  EXPECT_TRUE(out.https_only);
  EXPECT_FALSE(out.follow_redirects);
  EXPECT_EQ(out.connect_timeout, 8000ms);
  EXPECT_EQ(out.total_timeout, 180000ms);
  EXPECT_TRUE(out.no_proxy);
}

// One HTTPS UpdateSite in one temporary folder serves the whole suite. Each test resets the routes
// and remembers the length of the site's request log, so new_requests() returns only what that
// test sent.
class UpdateClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    site_ = new test::UpdateSite(dir_->path());
  }
  // The site is deleted before the folder it was created in, the reverse of the set-up order.
  static void TearDownTestSuite() {
    delete site_;
    delete dir_;
  }
  void SetUp() override {
    // The manifest has a 19-byte JSON body, which is the size_hint checked later. The package is
    // sent in chunked mode. /redirect answers 302 with a Location of the package path.
    site_->set_routes({{"/desktop-update.json", {{"status", 200}, {"body", "{\"version\":\"1.0.0\"}"}}},
                       {package_path, {{"status", 200}, {"body", "MZ-package"}, {"mode", "chunked"}}},
                       {"/redirect", {{"status", 302}, {"headers", {{"Location", package_path}}}}}});
    // The routes are reset here because some tests replace them. The request log is never cleared;
    // only its current length is kept in before_.
    before_ = site_->requests().size();
  }
  std::vector<nlohmann::json> new_requests() {
    auto all = site_->requests();
    // Copies the log from the remembered length to its end; before_ is converted to long for the
    // iterator arithmetic.
    return {all.begin() + long(before_), all.end()};
  }
  // Reads a response to its end. An empty outer optional stops the loop, meaning the body was cut
  // off, and "<interrupted>" is returned so the comparison fails visibly. An empty inner value
  // means a clean end, and the body read so far is returned.
  static std::string body_of(UpdateResponse& r) {
    std::string body;
    while (auto chunk = r.next_chunk()) {
      if (!*chunk) return body;
      body.append((*chunk)->begin(), (*chunk)->end());
    }
    return "<interrupted>";
  }
  // Each fetch in the fixture uses the site's network seam. Tests that need a different CA file or
  // connection target copy it and change only ca_file or connect_to.
  const UpdateNetworkSeam* seam() { return &site_->seams().network; }
  deskview::Url manifest() { return url(std::string(UPDATE_MANIFEST_URL)); }
  deskview::Url package() { return url("https://" + host + package_path); }

  // A helper child (microsocks or the stalling listener) on loopback.
  deskview::os::Process start_child(std::vector<std::string> argv) {
    deskview::os::ProcessOptions o;
    o.program = argv[0];
    o.arguments.assign(argv.begin() + 1, argv.end());
    // All three standard streams of the child go to null, so its output does not mix with the test
    // log.
    o.std_in = o.std_out = o.std_err = deskview::os::StdStream::null();
    auto p = deskview::os::start_process(o);
    EXPECT_TRUE(p) << p.error();
    // If the start failed, the failure is recorded and an empty Process is returned.
    return p ? std::move(*p) : deskview::os::Process{};
  }
  // Starts microsocks on a free loopback port with the extra arguments added. It then tries a
  // plain TCP connect up to 200 times, 10 ms apart (about 2 s), until the proxy accepts. The port
  // is returned whether or not polling succeeded.
  int start_microsocks(deskview::os::Process& child, std::vector<std::string> extra = {}) {
    int port = test::free_loopback_port();
    std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = start_child(argv);
    for (int i = 0; i < 200; ++i) {  // until it listens
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(std::uint16_t(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Each attempt uses a fresh socket, which is closed whatever the result, since a socket
      // whose connect failed is not tried again.
      bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (ok) break;
      std::this_thread::sleep_for(10ms);
    }
    return port;
  }

  // Shared by every test in the suite; created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline TempDir* dir_ = nullptr;
  static inline test::UpdateSite* site_ = nullptr;
  std::size_t before_ = 0;
};

// The manifest request alone carries Cache-Control: no-cache. size_hint is 19 for the manifest's
// fixed-length body and empty for the chunked package.
TEST_F(UpdateClientTest, ManifestCarriesNoCacheAndPackageDoesNot) {
  auto clean = test::no_proxies();
  auto m = fetch_update_resource(manifest(), 20s, true, seam());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->status(), 200);
  EXPECT_EQ(m->size_hint(), 19u);
  EXPECT_EQ(body_of(*m), "{\"version\":\"1.0.0\"}");
  auto p = fetch_update_resource(package(), 180s, false, seam());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->size_hint(), std::nullopt);  // chunked: no exact size known
  EXPECT_EQ(body_of(*p), "MZ-package");
  auto reqs = new_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"].value("Cache-Control", "<none>"), "no-cache");
  EXPECT_EQ(reqs[1]["headers"].value("Cache-Control", "<none>"), "<none>");
  EXPECT_EQ(reqs[0]["headers"]["Host"], host);
}

// URLs other than the manifest or a package URL are refused with texts::update_origin_rejected
// before any connection. After five refusals and one accepted manifest fetch, the site's log has
// grown by exactly one.
TEST_F(UpdateClientTest, OtherUrlsAreRefusedBeforeAnythingIsSent) {
  auto clean = test::no_proxies();
  for (const auto& text : {"https://" + host + "/redirect", "https://" + host + package_path + "?x",
                           "https://" + host + "/desktop-update.json?", "http://" + host + "/desktop-update.json",
                           "https://" + host + ":443/desktop-update.json/"}) {
    auto r = fetch_update_resource(url(text), 20s, true, seam());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, texts::update_origin_rejected);
  }
  // The default port is dropped by parsing, so this is the manifest URL itself.
  EXPECT_TRUE(fetch_update_resource(url("https://" + host + ":443/desktop-update.json"), 20s, true, seam()));
  EXPECT_EQ(new_requests().size(), 1u);
}

// Skips fetch_update_resource and its URL check by building the client and the request directly.
// The client itself hands back the 302 and sends no request for the Location.
TEST_F(UpdateClientTest, ARedirectIsHandedBackNotFollowed) {
  auto clean = test::no_proxies();
  auto client = build_update_client(20s, false, seam());
  ASSERT_TRUE(client);
  auto r = build_update_request(std::move(*client), url("https://" + host + "/redirect"), false).send();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(new_requests().size(), 1u);
}

// Even without the URL check, the client fails an http URL as SendFailure::other, and the site
// logs no request.
TEST_F(UpdateClientTest, PlainHttpIsRefusedByTheClient) {
  auto clean = test::no_proxies();
  auto client = build_update_client(20s, true, seam());
  ASSERT_TRUE(client);
  auto r = build_update_request(std::move(*client), url("http://127.0.0.1:" + std::to_string(site_->port()) + "/"), false).send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendFailure::other);
  EXPECT_EQ(new_requests().size(), 0u);
}

// With a CA file that does not trust the site's certificate, a raw send fails as
// SendFailure::connect. fetch_update_resource reports the same case as
// texts::update_network_unavailable.
TEST_F(UpdateClientTest, AnUntrustedCertificateIsAConnectionFailure) {
  auto clean = test::no_proxies();
  UpdateNetworkSeam untrusted = *seam();
  untrusted.ca_file = test::tls_files().other_ca.string();
  auto client = build_update_client(20s, false, &untrusted);
  ASSERT_TRUE(client);
  auto r = build_update_request(std::move(*client), manifest(), true).send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendFailure::connect);
  auto f = fetch_update_resource(manifest(), 20s, true, &untrusted);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), texts::update_network_unavailable);
}

// Both fetches reach the site through the proxy only: exactly two requests are logged, each coming
// from the proxy's bind address rather than 127.0.0.1.
TEST_F(UpdateClientTest, ThroughAWorkingLocalSocksProxy) {
  deskview::os::Process proxy;
  // Outgoing connections of the proxy come from 127.0.0.5, which tells them from direct ones.
  int port = start_microsocks(proxy, {"-b", "127.0.0.5"});
  auto clean = test::no_proxies();
  test::ScopedEnv env{{"HTTPS_PROXY", ("socks5h://localhost:" + std::to_string(port)).c_str()}};
  auto r = fetch_update_resource(manifest(), 20s, true, seam());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 200);
  // A 404 through the proxy is a response like any other: no second attempt.
  auto missing = fetch_update_resource(url("https://" + host + "/site-assets/ffffffffffffffffffff/Wemlo-update.exe"), 20s, false, seam());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  auto reqs = new_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["client"], "127.0.0.5");
  EXPECT_EQ(reqs[1]["client"], "127.0.0.5");
  (void)proxy.kill();
}

// A direct retry happens only when a local SOCKS5 proxy failed: refused, handshake rejected, or
// silent until the timeout. The retry then reaches the site once from 127.0.0.1. With an HTTP
// proxy, even one listed before a local SOCKS proxy, the fetch fails and the site sees nothing.
TEST_F(UpdateClientTest, DirectRetryOnlyWhenALocalSocksProxyFailed) {
  deskview::os::Process auth_proxy, stall;
  // A real SOCKS5 proxy that wants a password we do not have: its handshake fails.
  int auth_port = start_microsocks(auth_proxy, {"-u", "someone", "-P", "secret"});
  // A port reported free and not listened on by any child here, so connections to it are refused.
  const std::string dead = std::to_string(test::free_loopback_port());
  // stall_server.py is given a file for its port, and wait_for_port waits for the port to appear
  // there.
  stall = start_child({"/usr/bin/env", "python3", test::source_file("stall_server.py").string(),
                       (dir_->path() / "stall-port").string()});
  const std::string stall_port = std::to_string(test::wait_for_port(dir_->path() / "stall-port", stall));

  struct Case {
    const char* name;
    std::string https_proxy, all_proxy;
    std::chrono::milliseconds timeout;
    bool succeeds;
    std::size_t requests;
  };
  // requests is 1 when the direct retry reached the site and 0 when nothing was sent. The silent
  // proxy gets 1500 ms so that its case waits only briefly.
  const std::vector<Case> cases = {
      {"refused socks5h on 127.0.0.1", "socks5h://127.0.0.1:" + dead, "", 20s, true, 1},
      {"refused socks5 on ::1", "socks5://[::1]:" + dead, "", 20s, true, 1},
      {"refused socks5 on LOCALHOST in ALL_PROXY", "", "socks5://LOCALHOST:" + dead, 20s, true, 1},
      {"socks5 handshake refused", "socks5://127.0.0.1:" + std::to_string(auth_port), "", 20s, true, 1},
      {"socks5 proxy that never answers", "socks5h://127.0.0.2:" + stall_port, "", 1500ms, true, 1},
      {"refused http proxy", "http://127.0.0.1:" + dead, "", 20s, false, 0},
      {"http proxy first, local socks second", "http://127.0.0.1:" + dead, "socks5://127.0.0.1:" + dead, 20s, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clean = test::no_proxies();
    test::ScopedEnv env{{"HTTPS_PROXY", c.https_proxy.empty() ? nullptr : c.https_proxy.c_str()},
                        {"ALL_PROXY", c.all_proxy.empty() ? nullptr : c.all_proxy.c_str()}};
    // Reset for each case, because all cases run inside a single SetUp.
    before_ = site_->requests().size();
    auto r = fetch_update_resource(manifest(), c.timeout, true, seam());
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(body_of(*r), "{\"version\":\"1.0.0\"}");
      // Replaces the response with an error value, so the response is destroyed before the next
      // case changes the environment.
      r = deskview::make_error(std::string());
    } else {
      EXPECT_EQ(r.error(), texts::update_network_unavailable);
    }
    auto reqs = new_requests();
    EXPECT_EQ(reqs.size(), c.requests);
    for (const auto& q : reqs) EXPECT_EQ(q["client"], "127.0.0.1");  // the direct attempt
  }

  // The retry fails too: the error stays the same.
  auto clean = test::no_proxies();
  // Both paths fail here: the proxy port is refused, and connect_to sends the direct attempt to
  // the same dead port.
  test::ScopedEnv env{{"HTTPS_PROXY", ("socks5://127.0.0.1:" + dead).c_str()}};
  UpdateNetworkSeam nowhere = *seam();
  nowhere.connect_to = {host + ":443:127.0.0.1:" + dead};
  auto r = fetch_update_resource(manifest(), 20s, true, &nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::update_network_unavailable);
  (void)auth_proxy.kill();
  (void)stall.kill();
}

// The site holds the manifest request for 5 s. With a 1 s total timeout, the fetch must fail in
// under 4 s with one request logged, so a timeout without a proxy is not retried.
TEST_F(UpdateClientTest, AServerThatStallsTimesOutWithoutRetry) {
  auto clean = test::no_proxies();
  site_->set_routes({{"/desktop-update.json", {{"mode", "stall"}, {"seconds", 5}}}});
  auto start = std::chrono::steady_clock::now();
  auto r = fetch_update_resource(manifest(), 1s, true, seam());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::update_network_unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(new_requests().size(), 1u);
}

}  // namespace
}  // namespace wemlo::desktop
