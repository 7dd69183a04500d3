// Request-path resolution: fallbacks, percent-decoding, folder pages and the MIME type chosen
// from the requested path.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using assets_test::read_file;
using assets_test::text_of;

struct Case {
  const char* request;
  const char* file;  // fixture file whose bytes answer, relative to the folder
  const char* mime;
};

TEST(ResolveAsset, FallbacksAndDecodingFindTheRightFile) {
  const Case cases[] = {
      // the root page, however it is asked for
      {"", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"index.html", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      // ".html" and "/index.html" fallbacks; one trailing "/" is dropped, not two
      {"/page", "page.html", "text/html"},
      {"/page/", "page.html", "text/html"},
      {"/page//", "index.html", "text/html"},
      {"/docs/", "docs/index.html", "text/html"},
      {"/docs", "docs/index.html", "text/html"},
      // folder separators: "\" splits too, empty and "." components go, ".." stays as it is
      {"/a\\b.txt", "a/b.txt", "text/plain"},
      {"/./a//b.txt", "a/b.txt", "text/plain"},
      {"%2Fa%2Fb.txt", "a/b.txt", "text/plain"},
      {"/x/../a/b.txt", "index.html", "text/html"},
      // percent-escapes: upper and lower case hex, "%" without two hex digits stays
      {"/%5Bid%5D.js", "[id].js", "text/javascript"},
      {"/%5bid%5d.js", "[id].js", "text/javascript"},
      {"/[id].js", "[id].js", "text/javascript"},
      {"/c%2B%2B.js", "c++.js", "text/javascript"},
      {"/c++.js", "c++.js", "text/javascript"},
      {"/100%.txt", "100%.txt", "text/plain"},
      {"/100%25.txt", "100%.txt", "text/plain"},
      // bytes that are not UTF-8 become U+FFFD, one per broken sequence
      {"/%FF.txt", "\xEF\xBF\xBD.txt", "text/plain"},
      {"/%E2%82.txt", "\xEF\xBF\xBD.txt", "text/plain"},
      {"/%EF%BF%BD.txt", "\xEF\xBF\xBD.txt", "text/plain"},
      {"/%C0%AF.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt", "text/plain"},  // an overlong form: two
      {"/%E0%80.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt", "text/plain"},  // below E0's range: two
      {"/%ED%A0.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt", "text/plain"},  // a surrogate: two
      {"/%E0%A0%80.txt", "\xE0\xA0\x80.txt", "text/plain"},             // U+0800 is valid
      // an unknown path answers the root page with the MIME type of what was asked for, unless
      // the page's own signature says otherwise
      {"/missing.css", "index.html", "text/html"},
      // content signatures come first, except for ".svg"
      {"/fake.js", "fake.js", "image/png"},
      {"/logo.svg", "logo.svg", "image/svg+xml"},
      {"/_headers", "_headers", "text/html"},
  };
  const auto& assets = fixture::plain_assets();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("request ") + c.request);
    const auto resolved = deskview::resolve_asset(assets, c.request, std::nullopt);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(text_of(resolved->bytes), read_file(assets_test::fixture("plain") / c.file));
    EXPECT_EQ(resolved->mime_type, c.mime);
    EXPECT_FALSE(resolved->csp.has_value());
  }
}

// The one-page table's page has no signature, so the requested path alone decides its type.
TEST(ResolveAsset, UnknownPathsTakeTheirOwnExtensionsType) {
  const auto& assets = fixture::single_assets();
  const Case cases[] = {
      {"/missing.js", "index.html", "text/javascript"},
      {"/app/data.json", "index.html", "application/json"},
      {"/route", "index.html", "text/html"},
      {"/film.mp4", "index.html", "video/mp4"},
      {"/shout.JS", "index.html", "text/html"},  // extensions are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("request ") + c.request);
    const auto resolved = deskview::resolve_asset(assets, c.request, std::nullopt);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(text_of(resolved->bytes), "Hello from the only page.\n");
    EXPECT_EQ(resolved->mime_type, c.mime);
  }
}

TEST(LookupAsset, NeedsTheExactKeyWithItsLeadingSlash) {
  const auto& assets = fixture::plain_assets();
  EXPECT_FALSE(deskview::lookup_asset(assets, "index.html").has_value());
  EXPECT_TRUE(deskview::lookup_asset(assets, "/index.html").has_value());
  EXPECT_FALSE(deskview::lookup_asset(assets, "/%5Bid%5D.js").has_value());
  EXPECT_TRUE(deskview::lookup_asset(assets, "/[id].js").has_value());
}

}  // namespace
