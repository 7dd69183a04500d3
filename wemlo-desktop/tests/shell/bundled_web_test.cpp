// The bundled web's request decision against the real asset table and manifest of
// connected-web, and the manifest's fatal reports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bundled_web/bundled_web.h"
#include "main/build_settings.h"
#include "shell_test_assets_bad_manifest.h"
#include "shell_test_assets_no_manifest.h"
#include "wemlo_desktop_assets.h"

namespace wemlo::desktop {
namespace {

// The connected site's HTTPS origin, with no port or trailing slash. Cases below append paths or
// ports to it.
const std::string kOrigin = "https://" + std::string(kConnectedHost);

// One intercepted request as the engine hands it over; records the response set on it.
class RecordedRequest final : public deskview::WebResourceRequestedArgs {
 public:
  RecordedRequest(std::string uri, std::string method) : uri_(std::move(uri)), method_(std::move(method)) {}
  // Fails on demand so tests can check that a failed URI read becomes the call's error.
  deskview::Result<std::string> uri() const override {
    if (fail_uri) return deskview::make_error("uri unavailable");
    return uri_;
  }
  // Counts every call, including failing ones, so a test can show that the method was never asked
  // for.
  deskview::Result<std::string> method() const override {
    ++method_reads;
    if (fail_method) return deskview::make_error("method unavailable");
    return method_;
  }
  // Stores the response only on success, so a refused response leaves `response` empty.
  deskview::Result<void> set_response(deskview::WebResourceResponse r) override {
    if (fail_response) return deskview::make_error("response refused");
    response = std::move(r);
    return {};
  }
  bool fail_uri = false, fail_method = false, fail_response = false;
  // This is mutable because `method()` is const but still has to count calls.
  mutable int method_reads = 0;
  // Stays empty when the request is left to the network, and holds the served response otherwise.
  std::optional<deskview::WebResourceResponse> response;

 private:
  std::string uri_, method_;
};

// Reads a file of the source tree's connected-web folder as raw bytes. A file that cannot be read
// gives an empty string, which then fails the body comparison.
std::string file_text(const std::string& relative) {
  std::ifstream in(std::string(WEMLO_SOURCE_DIR) + "/connected-web/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pairs the compiled-in asset table with the manifest read from it. The death tests below show
// that `read_bundled_manifest` ends the program on a missing or invalid manifest.
BundledWebState real_state() {
  return BundledWebState{&wemlo_desktop_assets(), read_bundled_manifest(&wemlo_desktop_assets())};
}

// A prefix matches only when it is the whole path or is followed by "/". So "/api" and
// "/api/v1/chats" match, but "/apiary", "/api.js" and "/wss" do not. Matching is case-sensitive,
// "//api" does not count, and a bare "/map" is no prefix.
TEST(NetworkPathTest, PrefixesEndAtASlash) {
  const std::pair<const char*, bool> cases[] = {
      {"/api", true},          {"/api/", true},        {"/api/v1/chats", true}, {"/apiary", false},
      {"/API", false},         {"/api.js", false},     {"/ws", true},           {"/ws/socket", true},
      {"/wss", false},         {"/uploads", true},     {"/uploads/a.png", true}, {"/uploadsx", false},
      {"/map-next", true},     {"/map-next/1/2", true}, {"/map-spb", true},     {"/map-spb/tiles", true},
      {"/map", false},         {"/", false},           {"", false},             {"/index.html", false},
      {"//api", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_network_path(path), expected) << path;
}

TEST(AssetManifestTest, OnlyAnObjectOfStrings) {
  // Keys are kept exactly as written, still percent-encoded, and values are the file names in the
  // table.
  auto ok = parse_asset_manifest(R"( {"/": "index.html", "/a%5B1%5D.js": "a[1].js"} )");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at("/a%5B1%5D.js"), "a[1].js");
  EXPECT_TRUE(parse_asset_manifest("{}"));

  // Rejected inputs include non-objects, non-string values, trailing text, an extra brace, a
  // trailing comma and comments. Each rejection must carry a non-empty message.
  for (const char* bad : {"", "[]", "\"x\"", "null", "{\"/\": 1}", "{\"/\": null}", "{\"/\": [\"a\"]}",
                          "{\"/\": \"a\"} x", "{\"/\": \"a\"}}", "{\"/\": \"a\",}", "{/* c */}"}) {
    auto r = parse_asset_manifest(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << bad;
    }
  }
}

// Every manifest path except "/" must be either "/" plus its file key or that string with +, [, ]
// and @ percent-encoded. For example, the key "a[1].js" gives "/a[1].js" or "/a%5B1%5D.js". The
// key must also exist in the asset table.
TEST(AssetManifestTest, ShippedManifestFollowsTheContentRule) {
  const AssetManifest manifest = real_state().manifest;
  EXPECT_EQ(manifest.at("/"), "index.html");
  for (const auto& [path, key] : manifest) {
    if (path == "/") continue;
    // Either the plain path or its escaped twin; both name a file of the table.
    std::string plain = "/" + key;
    std::string escaped;
    for (char c : plain) {
      if (c == '+') escaped += "%2B";
      else if (c == '[') escaped += "%5B";
      else if (c == ']') escaped += "%5D";
      else if (c == '@') escaped += "%40";
      else escaped += c;
    }
    EXPECT_TRUE(path == plain || path == escaped) << path;
    EXPECT_TRUE(deskview::lookup_asset(wemlo_desktop_assets(), plain).has_value()) << plain;
  }
  // The desktop's own pages, scripts and the manifest itself must not be reachable through the
  // connected site's manifest.
  for (const char* own : {"/desktop-bootstrap.html", "/start.js", "/start.css", "/wemlo-tray-menu.html",
                          "/wemlo-tray-menu.css", "/wemlo-tray-menu.js", "/asset-manifest.json"}) {
    EXPECT_FALSE(manifest.contains(own)) << own;
  }
}

// The comparison is exact, so header order, the CRLF ending on each line and the full policy text
// are all fixed.
TEST(BundledResponseTest, ExactlyFiveHeaderLines) {
  EXPECT_EQ(bundled_response_headers("text/html"),
            "Content-Type: text/html\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Wemlo-Desktop-Asset: bundled\r\n"
            "Content-Security-Policy: object-src 'none'; base-uri 'self'; frame-ancestors 'self'; form-action "
            "'self'\r\n");
}

struct RequestCase {
  std::string url;
  std::string method;
  // If `file` is present, the response body must equal that file byte for byte. If it is absent,
  // no response may be set, which leaves the request to the network.
  std::optional<std::string> file;  // answered with this file of connected-web; nothing: network
};

// Serving needs all of the following: a GET in uppercase, https, the connected host, no userinfo,
// no port or port 443, a path that is not a network prefix, and an exact manifest entry. The
// lowercase escape "%5b" is not served because the manifest holds only the uppercase form. Query
// and fragment are ignored.
TEST(ServeBundledAssetTest, RequestDecision) {
  const BundledWebState state = real_state();
  const RequestCase cases[] = {
      {kOrigin, "GET", "index.html"},
      {kOrigin + "/", "GET", "index.html"},
      {kOrigin + "/index.html", "GET", "index.html"},
      {kOrigin + "/index.html?utm=1&x=%20", "GET", "index.html"},
      {kOrigin + "/index.html#frag", "GET", "index.html"},
      {kOrigin + ":443/index.html", "GET", "index.html"},
      {"HTTPS://" + std::string(kConnectedHost) + "/index.html", "GET", "index.html"},
      {kOrigin + "/messages.html", "GET", "messages.html"},
      {kOrigin + "/messages", "GET", std::nullopt},  // routes are bundled with ".html" only
      {kOrigin + "/projects/", "GET", std::nullopt},
      {kOrigin + "/assets/pages/projects/[projectId]-81f3c0de.js", "GET",
       "assets/pages/projects/[projectId]-81f3c0de.js"},
      {kOrigin + "/assets/pages/projects/%5BprojectId%5D-81f3c0de.js", "GET",
       "assets/pages/projects/[projectId]-81f3c0de.js"},
      {kOrigin + "/assets/pages/projects/%5bprojectId%5d-81f3c0de.js", "GET", std::nullopt},
      {kOrigin + "/images/logo%402x.png", "GET", "images/logo@2x.png"},
      {kOrigin + "/assets/lang/c%2B%2B-9e0f1a2b.js", "GET", "assets/lang/c++-9e0f1a2b.js"},
      {kOrigin + "/index.html", "HEAD", std::nullopt},
      {kOrigin + "/index.html", "POST", std::nullopt},
      {kOrigin + "/index.html", "get", std::nullopt},
      {kOrigin + "/index.html", "OPTIONS", std::nullopt},
      {kOrigin + ":8443/index.html", "GET", std::nullopt},
      {"https://user@" + std::string(kConnectedHost) + "/index.html", "GET", std::nullopt},
      {"https://user:pw@" + std::string(kConnectedHost) + "/index.html", "GET", std::nullopt},
      {"http://" + std::string(kConnectedHost) + "/index.html", "GET", std::nullopt},
      {"https://other.example/index.html", "GET", std::nullopt},
      {kOrigin + "/api", "GET", std::nullopt},
      {kOrigin + "/api/chats", "GET", std::nullopt},
      {kOrigin + "/apiary", "GET", std::nullopt},
      {kOrigin + "/ws", "GET", std::nullopt},
      {kOrigin + "/uploads/a.png", "GET", std::nullopt},
      {kOrigin + "/missing.js", "GET", std::nullopt},
      {"not a url", "GET", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordedRequest request(c.url, c.method);
    auto result = serve_bundled_asset(state, request);
    // Declining a request is still a success. Only engine failures (see below) make the call fail.
    EXPECT_TRUE(result) << c.url;
    if (!c.file) {
      EXPECT_FALSE(request.response.has_value()) << c.method << " " << c.url;
      continue;
    }
    ASSERT_TRUE(request.response.has_value()) << c.method << " " << c.url;
    const std::string expected = file_text(*c.file);
    EXPECT_EQ(std::string(request.response->body.begin(), request.response->body.end()), expected) << c.url;
    // Every served file gets status 200 "OK" and headers that begin with its content type.
    EXPECT_EQ(request.response->status, 200);
    EXPECT_EQ(request.response->reason, "OK");
    EXPECT_TRUE(request.response->headers.starts_with("Content-Type: ")) << c.url;
  }
}

// The MIME type follows the extension of the table key. For example, ".mjs" gives text/javascript
// and ".ico" gives image/vnd.microsoft.icon. Each set of headers must equal the five-line block
// for that type.
TEST(ServeBundledAssetTest, MimeTypeComesFromTheAssetKey) {
  const BundledWebState state = real_state();
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "text/html"},
      {"/images/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/images/avatar-default.png", "image/png"},
      {"/assets/worker-2b8e11aa.mjs", "text/javascript"},
      {"/assets/index-5c0d9e72.css", "text/css"},
  };
  for (const auto& [path, mime] : cases) {
    RecordedRequest request(kOrigin + path, "GET");
    ASSERT_TRUE(serve_bundled_asset(state, request));
    ASSERT_TRUE(request.response) << path;
    EXPECT_EQ(request.response->headers, bundled_response_headers(mime)) << path;
  }
}

TEST(ServeBundledAssetTest, EngineFailuresAreAnsweredAndNothingIsSet) {
  const BundledWebState state = real_state();
  {
    RecordedRequest request(kOrigin + "/index.html", "GET");
    request.fail_uri = true;
    auto r = serve_bundled_asset(state, request);
    ASSERT_FALSE(r);
    // The engine's error is passed on with its message unchanged.
    EXPECT_EQ(r.error().display(), "uri unavailable");
  }
  {
    RecordedRequest request(kOrigin + "/index.html", "GET");
    request.fail_method = true;
    auto r = serve_bundled_asset(state, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "method unavailable");
  }
  {
    // When the engine refuses the response, the call fails and nothing is recorded.
    RecordedRequest request(kOrigin + "/index.html", "GET");
    request.fail_response = true;
    auto r = serve_bundled_asset(state, request);
    ASSERT_FALSE(r);
    EXPECT_FALSE(request.response);
  }
  {
    // The method is read only for bundled-web paths.
    RecordedRequest request(kOrigin + "/api/x", "GET");
    // Because "/api/x" is a network path, the decision is made from the URI alone. The failing
    // method reader is never reached and the count stays at 0.
    request.fail_method = true;
    EXPECT_TRUE(serve_bundled_asset(state, request));
    EXPECT_EQ(request.method_reads, 0);
  }
}

// ---- Fatal reports of the manifest ------------------------------------------------------------

TEST(BundledManifestDeathTest, MissingManifestAndIndex) {
  // The "threadsafe" death-test style runs the statement in a fresh copy of the test program,
  // rather than a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const deskview::EmbeddedAssets empty{};
  // The anchored pattern requires this exact single line. An empty table and a null table pointer
  // give the same report.
  EXPECT_DEATH(read_bundled_manifest(&empty), "^Bundled UI manifest missing\n$");
  EXPECT_DEATH(read_bundled_manifest(nullptr), "^Bundled UI manifest missing\n$");
}

TEST(BundledManifestDeathTest, TableWithoutManifestFallsBackToIndexAndFailsTheParse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This table has no manifest entry, so reading falls back to the index file. That file is not a
  // JSON object of strings, so the parse fails and the report says so.
  EXPECT_DEATH(read_bundled_manifest(&shell_test_assets_no_manifest()), "^Invalid bundled UI manifest: .+\n$");
}

TEST(BundledManifestDeathTest, ManifestWithANonStringMember) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report must name the offending member "/logo.png".
  EXPECT_DEATH(read_bundled_manifest(&shell_test_assets_bad_manifest()),
               "^Invalid bundled UI manifest: .*\"/logo.png\".*\n$");
}

}  // namespace
}  // namespace wemlo::desktop
