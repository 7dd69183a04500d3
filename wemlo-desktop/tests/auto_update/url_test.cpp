// The URL parser against node's built-in URL (WHATWG) as the oracle, plus the fields the updater
// reads.
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"
#include "url.h"

namespace wemlo::desktop {
namespace {

using test::TempDir;

// Converts our parse into the same seven-key object the node script writes, so one JSON comparison
// checks every field at once. A failed parse becomes JSON null, which matches node's null for a
// thrown `URL`. Node's `protocol` keeps the trailing colon, so it is added here. Node reports
// `port` as a string that is empty when there is none, so an absent port becomes "".
nlohmann::json ours(const std::string& input) {
  auto u = parse_url(input);
  if (!u) return nullptr;
  return {{"href", u->href()},
          {"protocol", u->scheme + ":"},
          {"username", u->username},
          {"password", u->password},
          {"hostname", u->host},
          {"port", u->port ? std::to_string(*u->port) : ""},
          {"pathname", u->pathname()}};
}

// Returns a fixed list of edge cases (case folding, dot segments, percent escapes, IPv4 and IPv6
// forms, ports, userinfo, opaque paths) followed by 600 generated strings.
std::vector<std::string> oracle_inputs() {
  std::vector<std::string> v = {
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
  // Random strings over the characters that matter to the parser.
  std::mt19937 rng(20240601);
  // Holds the characters that steer the parser through its branches: separators, percent signs,
  // dots, backslash, space, and hex and number digits.
  const std::string alphabet = "ab1:/?#@[]%.\\ -+x2eE0";
  const std::vector<std::string> prefixes = {"https://", "socks5://", "socks5h://", "http://", "https:", "socks5:"};
  // The generator has a fixed seed, so every run produces the same 600 inputs and any mismatch can
  // be reproduced.
  for (int i = 0; i < 600; ++i) {
    std::string s = prefixes[rng() % prefixes.size()];
    int len = int(rng() % 14);
    for (int k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    v.push_back(s);
  }
  return v;
}

// Writes the inputs to a JSON file and runs a node script that parses each one with `new URL`. The
// script reads the results back and compares them index by index with `ours`. The script turns
// every `file:` URL into null, so our parser must also reject those.
TEST(UrlParser, AgreesWithNodeUrl) {
  TempDir dir;
  auto inputs = oracle_inputs();
  test::write_text(dir / "inputs.json", nlohmann::json(inputs).dump());
  test::write_text(dir / "oracle.js", R"JS(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map(s => {
  let u;
  try { u = new URL(s); } catch (e) { return null; }
  if (u.protocol === 'file:') return null;
  return { href: u.href, protocol: u.protocol, username: u.username, password: u.password,
           hostname: u.hostname, port: u.port, pathname: u.pathname };
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)JS");
  // Node sees the script as argv[1], the input file as argv[2] and the output file as argv[3],
  // which is how the script indexes them. This needs node installed at /usr/bin/node.
  auto r = test::run({"/usr/bin/node", (dir / "oracle.js").string(), (dir / "inputs.json").string(),
                      (dir / "out.json").string()},
                     dir.path());
  // A failed node run shows its output in the test log rather than a confusing parse error on a
  // missing file.
  ASSERT_EQ(r.code, 0) << r.out;
  auto expected = nlohmann::json::parse(test::read_text(dir / "out.json"));
  // Equal sizes keep `expected[i]` aligned with `inputs[i]` in the loop below.
  ASSERT_EQ(expected.size(), inputs.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto got = ours(inputs[i]);
    // JSON equality compares every key and value, and treats null as equal only to null, so
    // accepting an input node rejects (or the reverse) counts as a mismatch.
    if (got != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "input " << nlohmann::json(inputs[i]).dump() << "\n  node: " << expected[i].dump()
                    << "\n  ours: " << got.dump();
    }
    // Stops after 21 mismatches so that one systematic difference cannot flood the log.
    if (mismatches > 20) break;
  }
}

TEST(UrlParser, FieldsTheUpdaterReads) {
  // The `?` and `#` with nothing after them must leave the query and fragment present but empty,
  // not absent. The path is split into its three segments.
  auto u = parse_url("https://updates.wemlo.ru/site-assets/0123456789abcdef0123/Wemlo-update.exe?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host_kind, Url::HostKind::domain);
  EXPECT_EQ(u->path, (std::vector<std::string>{"site-assets", "0123456789abcdef0123", "Wemlo-update.exe"}));
  EXPECT_EQ(u->query, "");  // present though empty
  EXPECT_EQ(u->fragment, "");

  auto socks = parse_url("socks5://[::1]:9050");
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->host_kind, Url::HostKind::ipv6);
  // The IPv6 host keeps its brackets, the same form as node's `hostname`.
  EXPECT_EQ(socks->host, "[::1]");
  EXPECT_EQ(socks->port, 9050);

  auto empty_host = parse_url("socks5://");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host_kind, Url::HostKind::empty);
  // Without "//" the rest is taken as a path, so "localhost:1080" is neither host nor port and
  // `has_host` is false.
  auto no_host = parse_url("socks5:localhost:1080");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->has_host());

  EXPECT_FALSE(parse_url("https://h/\xff"));  // not UTF-8
}

}  // namespace
}  // namespace wemlo::desktop
