#include <gtest/gtest.h>

#include "deskview/url.h"

namespace deskview {
namespace {

struct PatternCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, Matches) {
  const PatternCase cases[] = {
      {"https://app.example/*", "https://app.example/", true},
      {"https://app.example/*", "https://app.example", true},
      {"https://app.example/*", "https://app.example/a/b?c=d#e", true},
      {"https://app.example/*", "https://app.example:443/x", true},
      {"https://app.example/*", "https://app.example:8443/x", false},
      {"https://app.example/*", "http://app.example/x", false},
      {"https://app.example/*", "https://sub.app.example/x", false},
      {"https://app.example/*", "https://app.example.evil/x", false},
      {"https://app.example/*", "https://user:pw@app.example/x", true},
      {"https://APP.Example/*", "https://app.example/x", true},
      {"https://*.example/*", "https://a.b.example/x", true},
      {"https://*.example/*", "https://example/x", false},
      {"https://app.example/chats", "https://app.example/chats", true},
      {"https://app.example/chats", "https://app.example/chats/1", false},
      {"https://app.example/chats", "https://app.example/chats?x", true},
      {"https://app.example/chats?x=1", "https://app.example/chats?x=2", false},
      {"https://app.example/a#top", "https://app.example/a#bottom", false},
      {"http://localhost:*/*", "http://localhost:5173/", true},
      {"http://localhost:*/*", "http://localhost/", true},
      {"https://[::1]:8443/*", "https://[::1]:8443/a", true},
      {"deskview://localhost/*", "deskview://localhost/index.html", true},
      {"https://app.example/\\*", "https://app.example/*", true},
      {"https://app.example/\\*", "https://app.example/x", false},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(pattern->matches(*url), c.matches) << c.pattern << " vs " << c.url;
    EXPECT_EQ(pattern->text(), c.pattern);
  }
}

TEST(UrlPattern, RefusesWhatItCannotMean) {
  for (const char* text : {"", "no-scheme", "https://", "https://app.example/(foo)", "https://{a,b}.example/*",
                           "https://[::1/*"})
    EXPECT_FALSE(UrlPattern::parse(text)) << text;
}

}  // namespace
}  // namespace deskview
