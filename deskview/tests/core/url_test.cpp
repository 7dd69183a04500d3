#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <unistd.h>

#include "command.h"
#include "deskview/origin.h"
#include "deskview/url.h"

namespace deskview {
namespace {

// Inputs for the comparison with node's WHATWG URL implementation: hand-picked cases, then random
// strings over the characters that matter to the parser.
std::vector<std::string> oracle_inputs() {
  std::vector<std::string> v = {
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
      // what the updater meets: its site, package URLs, proxies, international hosts
      "https://updates.wemlo.ru/desktop-update.json",
      "https://UPDATES.Wemlo.RU:443/desktop-update.json",
      "https://updates.wemlo.ru:8443/x",
      "https://updates.wemlo.ru./x",
      "https://user:pa:ss@updates.wemlo.ru/x",
      "https://a@b@c/",
      "https://@h/",
      "https://:@h/",
      "https://h/site-assets/0123456789abcdef0123/Wemlo-update.exe",
      "https://h/site-assets/0123456789abcdef0123/Wemlo-update.exe?",
      "https://h/site-assets/0123456789abcdef0123/Wemlo-update.exe#",
      "https://h/a/./b/../c/%2e/%2E%2e/d",
      "https://h/a/..",
      "https://h/a/.",
      "https://h\\a\\b",
      "https:h/x",
      "https:/h/x",
      "https:///h/x",
      "HTTPS://h/x",
      "  https://h/x \n",
      "https://h/a\tb\nc",
      "https://h/a b<c>\"d`e{f}g^h|i",
      "https://h/?a b'c<d>\"e#f g`h",
      "https://h/%zz%41/%C3%A9",
      "https://h/\xc3\xa9/\xe2\x82\xac",
      "https://\xc3\xa9xample.com/",
      "https://xn--nxasmq6b.com/",
      "https://xn--/",
      "https://ab--c.com/",
      "https://\xc3\x9f.de/",
      "https://EXAMPLE%2Ecom/",
      "https://ex%41mple.com/",
      "https://ex%00ample.com/",
      "https://exa mple.com/",
      "https://exa<mple.com/",
      "https://127.0.0.1/",
      "https://0x7f.1/",
      "https://0177.0.0.1/",
      "https://2130706433/",
      "https://127.1/",
      "https://1.2.3.4.5/",
      "https://256.0.0.1/",
      "https://1.2.3.256/",
      "https://1.2.65536/",
      "https://0x/",
      "https://09/",
      "https://1.2.3.foo/",
      "https://foo.09/",
      "https://[::1]/",
      "https://[::1]:8080/",
      "https://[0:0:0:0:0:0:0:1]/",
      "https://[::ffff:127.0.0.1]/",
      "https://[1:2:3:4:5:6:7:8]/",
      "https://[1::]/",
      "https://[1:0:0:2:0:0:0:3]/",
      "https://[::1:2:3:4:5:6:7]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[::1.2.3]/",
      "https://[::1.2.3.04]/",
      "https://[:1]/",
      "https://[1:::2]/",
      "https://[g::1]/",
      "https://[::1/",
      "https://h:65535/",
      "https://h:65536/",
      "https://h:0/",
      "https://h:00443/",
      "https://h:12a/",
      "https://h:/",
      "http://h:80/",
      "http://h:443/",
      "https:///",
      "https://",
      "https:",
      "socks5://127.0.0.1:1080",
      "socks5h://LOCALHOST:1080",
      "socks5://[::1]:9050",
      "socks5://[::ffff:127.0.0.1]:1080",
      "socks5://127.0.0.2:1080",
      "socks5://10.0.0.1:1080",
      "socks5://",
      "socks5://:1080",
      "socks5:",
      "socks5:localhost:1080",
      "socks5://user:pw@localhost:1080/",
      "socks5://a b/",
      "socks5://a%20b/",
      "socks5://h/x/../y/./z?q r#f g",
      "socks5://h/\xc3\xa9",
      "socks5://\xc3\xa9/",
      "socks5://h:99999",
      "socks5://[::1",
      "socks5:opaque path?q#f",
      "socks5:/.//x",
      "socks5:/a/..//b",
      "x://h/a b?c d#e f`",
      "mailto:someone@example.com",
      "ws://h:80/",
      "wss://h:443/",
      "ftp://h:21/",
      "1https://h/",
      "h/x",
      "",
      "file:///etc/passwd",
  };
  std::mt19937 rng(20240601);
  const std::string alphabet = "ab1:/?#@[]%.\\ -+x2eE0";
  const std::vector<std::string> prefixes = {"https://", "socks5://", "socks5h://", "http://", "https:", "socks5:", "file:"};
  for (int i = 0; i < 600; ++i) {
    std::string s = prefixes[rng() % prefixes.size()];
    const int length = static_cast<int>(rng() % 14);
    for (int k = 0; k < length; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    v.push_back(s);
  }
  return v;
}

nlohmann::json run_oracle(const std::vector<std::string>& inputs) {
  const auto dir = std::filesystem::temp_directory_path() / ("deskview-url-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.json";
  std::ofstream(in) << nlohmann::json(inputs).dump();
  const std::string command = "node " WEMLO_SOURCE_DIR "/deskview/tests/core/url_oracle.js '" + in.string() + "'";
  const std::string output = test_support::run_command(command).output;
  std::filesystem::remove_all(dir);
  return nlohmann::json::parse(output, nullptr, false);
}

nlohmann::json fields_of(const Url& url) {
  return {{"href", url.serialize()},
          {"protocol", url.scheme + ":"},
          {"username", url.username},
          {"password", url.password.value_or("")},
          {"hostname", url.host.value_or("")},
          {"port", url.port ? std::to_string(*url.port) : ""},
          {"pathname", url.path},
          {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
          {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
          {"origin", url.origin()}};
}

TEST(UrlParser, AgreesWithNode) {
#ifdef _WIN32
  GTEST_SKIP() << "the oracle is the build machine's node, which a Windows program cannot run";
#endif
  const auto inputs = oracle_inputs();
  const auto expected = run_oracle(inputs);
  ASSERT_TRUE(expected.is_array()) << "node did not answer";
  ASSERT_EQ(expected.size(), inputs.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size() && mismatches <= 20; ++i) {
    const auto ours = parse_url(inputs[i]);
    const nlohmann::json got = ours ? fields_of(*ours) : nlohmann::json(nullptr);
    if (got != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "input " << nlohmann::json(inputs[i]).dump() << "\n  node: " << expected[i].dump()
                    << "\n  ours: " << got.dump();
    }
  }
}

TEST(UrlParser, SerialisingAgainGivesTheSameUrl) {
  for (const auto& input : oracle_inputs()) {
    const auto url = parse_url(input);
    if (!url) continue;
    const auto again = parse_url(url->serialize());
    ASSERT_TRUE(again) << input;
    EXPECT_EQ(again->serialize(), url->serialize()) << input;
    EXPECT_EQ(again->host_kind, url->host_kind) << input;
  }
}

TEST(UrlParser, HostKindsAndPathSegments) {
  struct Case {
    const char* input;
    Url::HostKind kind;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"https://updates.example/site-assets/0123456789abcdef0123/Wemlo-update.exe?#", Url::HostKind::domain,
       {"site-assets", "0123456789abcdef0123", "Wemlo-update.exe"}},
      {"https://h/a//b/", Url::HostKind::domain, {"a", "", "b", ""}},
      {"https://h", Url::HostKind::domain, {""}},
      {"https://h/a%2Fb", Url::HostKind::domain, {"a%2Fb"}},
      {"http://0x7f.1/", Url::HostKind::ipv4, {""}},
      {"socks5://[::1]:9050", Url::HostKind::ipv6, {}},
      {"socks5://proxy/x", Url::HostKind::opaque, {"x"}},
      {"socks5://", Url::HostKind::empty, {}},
      {"file:///C:/x", Url::HostKind::empty, {"C:", "x"}},
      {"file://localhost/etc", Url::HostKind::empty, {"etc"}},
      {"socks5:localhost:1080", Url::HostKind::none, {}},
      {"foo:/a\\b", Url::HostKind::none, {"a\\b"}},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
    EXPECT_EQ(url->host.has_value(), c.kind != Url::HostKind::none) << c.input;
    EXPECT_EQ(url->path_segments(), c.segments) << c.input;
  }
  const auto opaque = parse_url("socks5:localhost:1080");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(opaque->path, "localhost:1080");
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

TEST(UrlParser, InputThatIsNotUtf8IsRefused) {
  for (const char* input : {"https://h/\xff", "https://h/?\xc3", "https://h/#\xed\xa0\x80", "socks5://\xc0\xaf/"})
    EXPECT_FALSE(parse_url(input)) << input;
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
