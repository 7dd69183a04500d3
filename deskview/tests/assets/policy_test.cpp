// Tables built for a content security policy: pages stored in parsed-and-serialised form with the
// hashes of their inline scripts, and the header value each page is served with.
#include <map>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using assets_test::csp_sha256;
using assets_test::text_of;

// Every header test starts from this policy. Its script-src already holds 'self', so the expected
// header keeps 'self' first and appends the hashes after it. All other directives must come back
// unchanged.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost https://ipc.localhost; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

using Directives = std::map<std::string, std::vector<std::string>>;

// Splits a header value the way it is written: directives joined by "; ", sources by one space.
Directives parse(const std::string& header) {
  // Maps each directive name to its sources, kept in written order, so comparing two results also
  // checks the order of sources within a directive.
  Directives out;
  std::size_t start = 0;
  // The condition is "<=" so that a trailing "; " leaves one more, empty directive, which the
  // check below reports. Tracing "a b; c" (size 6): end is 3, which gives "a b"; start becomes 5,
  // which gives "c"; start becomes 8 and the loop stops.
  while (start <= header.size()) {
    std::size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    const std::string directive = header.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t pos = 0;
    // The same "<=" turns a doubled or trailing space into an empty source word. The comparison
    // then fails, so stray whitespace in a header is caught.
    while (pos <= directive.size()) {
      std::size_t next = directive.find(' ', pos);
      if (next == std::string::npos) next = directive.size();
      words.push_back(directive.substr(pos, next - pos));
      pos = next + 1;
    }
    // The first word is the directive name; an empty one means a stray separator.
    EXPECT_FALSE(words.front().empty()) << header;
    // Checked before the assignment below, which would otherwise silently keep only the last
    // duplicate.
    EXPECT_EQ(out.count(words.front()), 0u) << "duplicate directive in " << header;
    out[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    start = end + 2;
  }
  return out;
}

// Lets a braced list be compared with a vector<string> in EXPECT_EQ; words({}) gives an empty
// vector.
std::vector<std::string> words(std::initializer_list<std::string> list) { return list; }

// Each hash is taken over the exact script text, trailing newline included, so these literals must
// match the fixture's inline scripts byte for byte.
const std::string kAppJsHash = csp_sha256("window.addEventListener(\"load\", () => {\n  boot();\n});\n");
const std::string kBootHash = csp_sha256("window.boot = \"a < b && c\";\n");
const std::string kModuleHash = csp_sha256("import \"./app.js\";");

TEST(PolicyTable, PagesAreStoredInSerialisedFormWithTheirInlineScriptHashes) {
  const auto& assets = fixture::policy_assets();
  // The stored page must equal the expected serialised file, and it must contain no carriage
  // returns.
  const std::string stored = text_of(*deskview::lookup_asset(assets, "/index.html"));
  EXPECT_EQ(stored, assets_test::read_file(std::filesystem::path(WEMLO_ASSET_EXPECTED) / "policy-index.html"));
  EXPECT_EQ(stored.find('\r'), std::string::npos);
  // Scripts and styles are stored byte for byte; only pages are rewritten.
  EXPECT_EQ(text_of(*deskview::lookup_asset(assets, "/app.js")),
            assets_test::read_file(assets_test::fixture("policy") / "app.js"));

  // There is exactly one global hash, the one from app.js, and every page gets it.
  ASSERT_EQ(assets.global_hashes.size(), 1u);
  EXPECT_EQ(assets.global_hashes[0].text, kAppJsHash);

  // One entry per page, also for a page without inline scripts; the empty inline script and the
  // one with a src add nothing.
  std::map<std::string, std::vector<std::string>> pages;
  // Groups the hashes by page path and requires each of them to be of the script kind.
  for (const deskview::PageCspEntry& page : assets.page_hashes.entries) {
    auto& list = pages[std::string(page.path)];
    for (const auto& hash : page.hashes) {
      EXPECT_EQ(hash.kind, deskview::CspSourceHash::Kind::script);
      list.emplace_back(hash.text);
    }
  }
  // Three pages, /sub/page.html among them with an empty list.
  EXPECT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages["/index.html"], words({kBootHash, kModuleHash}));
  EXPECT_EQ(pages["/sub/page.html"], words({}));
  EXPECT_EQ(pages["/nonce.html"], words({csp_sha256("run()"), csp_sha256("runAgain()")}));
  EXPECT_EQ(assets.page_hashes.pairs.size(), 1u);

  std::vector<std::string> index_hashes;
  // The global hashes come first, then the page's own, each in stored order.
  for (const auto& h : deskview::page_csp_hashes(assets, "/index.html")) index_hashes.emplace_back(h.text);
  EXPECT_EQ(index_hashes, words({kAppJsHash, kBootHash, kModuleHash}));
  EXPECT_EQ(deskview::page_csp_hashes(assets, "/sub/page.html").size(), 1u);
  EXPECT_EQ(deskview::page_csp_hashes(assets, "index.html").size(), 1u);  // exact keys only
}

TEST(PolicyTable, PageHeaderAddsHashesToScriptSrc) {
  const auto& assets = fixture::policy_assets();
  // "/" reaches index.html, so the header carries index.html's hashes.
  const auto resolved = deskview::resolve_asset(assets, "/", std::string(kPolicy));
  ASSERT_TRUE(resolved.has_value());
  ASSERT_TRUE(resolved->csp.has_value());
  Directives want = parse(kPolicy);
  want["script-src"] = words({"'self'", kAppJsHash, kBootHash, kModuleHash});
  EXPECT_EQ(parse(*resolved->csp), want);
  // A doubled space would also show up as an empty word in parse.
  EXPECT_EQ(resolved->csp->find("  "), std::string::npos);

  // A page found through a fallback gets its own list; a page without inline scripts only the
  // global ones.
  const auto sub = deskview::resolve_asset(assets, "/sub/page", std::string(kPolicy));
  // "/sub/page" resolves through the ".html" fallback, and the hashes follow the file it resolves
  // to, not the requested path.
  ASSERT_TRUE(sub.has_value() && sub->csp.has_value());
  EXPECT_EQ(parse(*sub->csp)["script-src"], words({"'self'", kAppJsHash}));

  // Only pages carry a header, and only under a policy.
  EXPECT_FALSE(deskview::resolve_asset(assets, "/app.js", std::string(kPolicy))->csp.has_value());
  EXPECT_FALSE(deskview::resolve_asset(assets, "/style.css", std::string(kPolicy))->csp.has_value());
  EXPECT_FALSE(deskview::resolve_asset(assets, "/index.html", std::nullopt)->csp.has_value());
}

TEST(PolicyTable, MissingDirectivesAreCreatedWithSelf) {
  const auto& assets = fixture::policy_assets();
  struct Case {
    const char* policy;
    Directives want;
  };
  // A missing script-src is created with 'self' and does not copy default-src. Existing sources
  // stay ahead of an added 'self'. A ";" without a space still splits, and extra spaces and empty
  // directives disappear from the output.
  const Case cases[] = {
      {"default-src 'none'",
       {{"default-src", {"'none'"}}, {"script-src", {"'self'", kAppJsHash, kBootHash, kModuleHash}}}},
      {"script-src 'strict-dynamic';object-src 'none'",
       {{"script-src", {"'strict-dynamic'", "'self'", kAppJsHash, kBootHash, kModuleHash}},
        {"object-src", {"'none'"}}}},
      {"  script-src   'self'  ; ;",
       {{"script-src", {"'self'", kAppJsHash, kBootHash, kModuleHash}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    const auto resolved = deskview::resolve_asset(assets, "/index.html", std::string(c.policy));
    ASSERT_TRUE(resolved.has_value() && resolved->csp.has_value());
    EXPECT_EQ(parse(*resolved->csp), c.want);
  }
}

TEST(PolicyTable, StyleHashesGoToStyleSrc) {
  // A hand-made table: the one-page fixture's files with a per-page list holding a style hash.
  static constexpr deskview::CspSourceHash kPage[] = {
      {deskview::CspSourceHash::Kind::style, "'sha256-styleAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
      {deskview::CspSourceHash::Kind::script, "'sha256-scriptAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
  };
  static constexpr deskview::PageCspEntry kPages[] = {{"/index.html", kPage}};
  static constexpr deskview::DisplacementPair kPairs[] = {{0, 0}};  // one entry: slot 0 always
  deskview::EmbeddedAssets assets = fixture::single_assets();
  assets.page_hashes = {kPairs, kPages, 0};

  // "" resolves to the single page. The style hash goes only to style-src, after 'unsafe-inline'
  // and an added 'self', and the missing script-src is created for the script hash.
  const auto resolved = deskview::resolve_asset(assets, "", std::string("default-src 'self'; style-src 'unsafe-inline'"));
  ASSERT_TRUE(resolved.has_value() && resolved->csp.has_value());
  // parse yields a map, so the order of directives is not checked here, only the order of sources
  // within each one.
  const Directives want = {
      {"default-src", {"'self'"}},
      {"style-src", {"'unsafe-inline'", "'self'", std::string(kPage[0].text)}},
      {"script-src", {"'self'", std::string(kPage[1].text)}},
  };
  EXPECT_EQ(parse(*resolved->csp), want);
}

TEST(PolicyTable, NonceTokensGetFreshNoncesAdmittedByTheHeader) {
  const auto& assets = fixture::policy_assets();
  std::set<std::string> seen;
  // seen spans both calls, so a nonce repeated between requests fails just like one repeated
  // within a page.
  for (int call = 0; call < 2; ++call) {
    const auto resolved = deskview::resolve_asset(assets, "/nonce", std::string(kPolicy));
    ASSERT_TRUE(resolved.has_value() && resolved->csp.has_value());
    const std::string page = text_of(resolved->bytes);
    // No placeholder token may be left in the served page.
    EXPECT_EQ(page.find("__DESKVIEW_"), std::string::npos);

    std::vector<std::string> nonces;
    for (std::size_t pos = 0; (pos = page.find("nonce=\"", pos)) != std::string::npos;) {
      // Skips the seven characters of `nonce="` to reach the value.
      pos += 7;
      nonces.push_back(page.substr(pos, page.find('"', pos) - pos));
    }
    // Three nonces: the first and third are on scripts, the second on a style, as the checks below
    // require.
    ASSERT_EQ(nonces.size(), 3u);
    for (const auto& n : nonces) {
      EXPECT_GE(n.size(), 16u);
      EXPECT_TRUE(seen.insert(n).second) << "nonce used twice: " << n;
    }
    Directives header = parse(*resolved->csp);
    const auto& script = header["script-src"];
    const auto& style = header["style-src"];
    EXPECT_NE(std::find(script.begin(), script.end(), "'nonce-" + nonces[0] + "'"), script.end());
    EXPECT_NE(std::find(script.begin(), script.end(), "'nonce-" + nonces[2] + "'"), script.end());
    EXPECT_NE(std::find(style.begin(), style.end(), "'nonce-" + nonces[1] + "'"), style.end());
    // The style nonce must not leak into script-src.
    EXPECT_EQ(std::find(script.begin(), script.end(), "'nonce-" + nonces[1] + "'"), script.end());
  }
  // Without a policy the page is served as stored.
  const auto plain = deskview::resolve_asset(assets, "/nonce.html", std::nullopt);
  // The placeholder stays in the page as stored.
  EXPECT_NE(text_of(plain->bytes).find("__DESKVIEW_SCRIPT_NONCE__"), std::string::npos);
}

}  // namespace
