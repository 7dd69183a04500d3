#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "deskview/origin.h"
#include "deskview/url.h"

namespace deskview {
namespace {

// Inputs for the comparison with node's WHATWG URL implementation.
const std::vector<std::string> kInputs = {
    // special schemes, hosts, ports
    "https://example.com", "HTTPS://EXAMPLE.COM/A/b", "https://example.com:443/", "https://example.com:0443/x",
    "http://example.com:80/", "http://example.com:8080/", "ws://h:80/", "wss://h:443/", "ftp://h:21/f",
    "ftp://h:22/f", "https://example.com:65535/", "https://example.com:65536/", "https://example.com:/p",
    "https://example.com:12a/", "http://ex%41mple.com/", "http://exa mple.com/", "http://a<b/", "http://a%25b/",
    "https://example.com./", "https://..example/", "https://ex\tam\nple.com/", "  https://example.com/  ",
    "https:example.com/path", "https:/example.com/", "https:\\\\example.com\\a\\b", "http://[::1]/",
    "http://[::1]:8080/x", "http://[0:0:0:0:0:0:0:1]/", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:0:2:0:0:3]/",
    "http://[::ffff:192.168.0.1]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1/",
    "http://[ABCD::EF]/", "http://[0::0]/", "http://[1:2:3:4:5:6:7::]/", "http://[::1.2.3]/",
    // IPv4 forms
    "http://192.168.0.1/", "http://0x7f.1/", "http://0x7f000001/", "http://2130706433/", "http://017700000001/",
    "http://127.1/", "http://127.0.0.1./", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x/", "http://1.2.3.08/",
    "http://4294967295/", "http://4294967296/", "http://1.0x100/", "http://foo.1/", "http://foo.09/", "http://1.2.3/",
    // user info
    "https://user:pass@example.com/", "https://user@example.com/", "https://:pass@example.com/",
    "https://a@b@example.com/", "https://us er:p:w@example.com/", "https://@example.com/", "https://user:@h/",
    "https://%75ser@h/",
    // paths and dot segments
    "https://h/a/./b/../c", "https://h/a/%2e/b/%2E%2e/c", "https://h/..", "https://h/a/..", "https://h/a/.",
    "https://h/a b/c\"d<e>f`g{h}i^j", "https://h/%zz/%41", "https://h/\xc3\xa9t\xc3\xa9", "https://h//x//y",
    "https://h/a\\b", "https://h/a?b?c", "https://h?q", "https://h#f", "https://h/?", "https://h/#", "https://h/?#",
    "https://h/?a b'c\"d<>", "https://h/#a b`c\"d<>", "https://h/?\xc3\xa9#\xc3\xa9",
    // file
    "file:///C:/x/../y", "file://localhost/etc/passwd", "file://host/share", "file:c:/a", "file:///c|/a/..",
    "file:/x", "file:x", "file://C:/dir", "file:///", "file:///a/../..", "FILE:///A",
    // opaque and other schemes
    "deskview://localhost/index.html", "deskview://LOCALHOST/a", "deskview://localhost:8/x", "deskview:x",
    "socks5://127.0.0.1:1080", "socks5h://proxy.local:9050/", "socks5://user:pw@[::1]:1080", "mailto:a@b.c",
    "data:text/html,<b>x</b>", "javascript:alert(1)", "about:blank", "ipc://localhost/cmd", "foo://h/a/../b",
    "foo:/a/../b", "foo://", "foo:///x", "foo://h:65536/", "foo://a b/", "foo://%zz/", "foo:a b ?q #f",
    "foo://h/p?q'", "git+ssh://git@host/repo", "a1+-.:x", "non-spec:/.//p", "web+x:/..//p",
    // failures
    "", "example.com", "//example.com/", "/path", "1http://x/", "http://", "http://:80/", "https://a@/",
    "http://exa%00mple/", "http://a|b/", "http://[www.example.com]/",
};

nlohmann::json run_oracle(const std::vector<std::string>& inputs) {
  const auto dir = std::filesystem::temp_directory_path() / ("deskview-url-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.json";
  std::ofstream(in) << nlohmann::json(inputs).dump();
  const std::string command = "node " WEMLO_SOURCE_DIR "/deskview/tests/core/url_oracle.js '" + in.string() + "'";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  return nlohmann::json::parse(output, nullptr, false);
}

TEST(UrlParser, AgreesWithNode) {
  const auto expected = run_oracle(kInputs);
  ASSERT_TRUE(expected.is_array()) << "node did not answer";
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    SCOPED_TRACE("input: " + kInputs[i]);
    const auto ours = parse_url(kInputs[i]);
    const auto& theirs = expected[i];
    ASSERT_EQ(ours.has_value(), !theirs.is_null()) << (ours ? ours->serialize() : "(failed)");
    if (!ours) continue;
    EXPECT_EQ(ours->serialize(), theirs["href"].get<std::string>());
    EXPECT_EQ(ours->scheme + ":", theirs["protocol"].get<std::string>());
    EXPECT_EQ(ours->username, theirs["username"].get<std::string>());
    EXPECT_EQ(ours->password.value_or(""), theirs["password"].get<std::string>());
    EXPECT_EQ(ours->host.value_or(""), theirs["hostname"].get<std::string>());
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", theirs["port"].get<std::string>());
    EXPECT_EQ(ours->path, theirs["pathname"].get<std::string>());
    EXPECT_EQ(ours->origin(), theirs["origin"].get<std::string>());
  }
}

TEST(UrlParser, QueryAndFragmentPresence) {
  auto bare = parse_url("https://h/p?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  auto none = parse_url("https://h/p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);
  EXPECT_FALSE(none->password);
}

TEST(UrlParser, NonAsciiHostsAreRefused) {
  // Without IDNA a host that would need it cannot be compared safely.
  EXPECT_FALSE(parse_url("https://\xc3\xa9xample.com/"));
  EXPECT_FALSE(parse_url("https://ex%C3%A9mple.com/"));
}

TEST(LocalOrigin, BothFormsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"https://deskview.localhost/", true},     {"https://deskview.localhost/a?b#c", true},
      {"deskview://localhost/index.html", true}, {"https://DESKVIEW.localhost/", true},
      {"https://deskview.localhost:443/", true}, {"https://deskview.localhost:444/", false},
      {"http://deskview.localhost/", false},     {"deskview://LOCALHOST/", false},
      {"deskview://other/", false},              {"https://u@deskview.localhost/", false},
      {"https://:p@deskview.localhost/", false}, {"deskview:localhost", false},
      {"https://localhost/", false},
  };
  for (const auto& [text, local] : cases) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_local_origin_url(*url), local) << text;
  }
}

}  // namespace
}  // namespace deskview
