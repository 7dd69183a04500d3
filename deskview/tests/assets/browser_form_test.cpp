// A page stored for a content security policy must be the document a browser builds from the
// original file, written back: compared with headless Chromium's own serialisation.
#include <filesystem>

#include <gtest/gtest.h>

#include "assets_fixture_policy.h"
#include "command.h"

namespace {

TEST(StoredPageForm, MatchesChromiumSerialisation) {
  const char* browser = nullptr;
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(candidate)) browser = candidate;
  }
  if (!browser) GTEST_SKIP() << "no Chromium on this machine";

  for (const char* page : {"index.html", "sub/page.html", "nonce.html"}) {
    SCOPED_TRACE(page);
    const std::string file = std::string(WEMLO_ASSET_FIXTURES) + "/policy/" + page;
    const std::string profile = std::filesystem::temp_directory_path() / "deskview-assets-chromium";
    const std::string command = std::string(browser) +
                                " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + profile +
                                " --dump-dom 'file://" + file + "' 2>/dev/null";
    std::string dumped = test_support::run_command(command).output;
    ASSERT_FALSE(dumped.empty());
    // --dump-dom puts a line break after the doctype and at the end; the document has neither.
    if (const auto at = dumped.find("<!DOCTYPE html>\n"); at == 0) dumped.erase(15, 1);
    if (!dumped.empty() && dumped.back() == '\n') dumped.pop_back();

    const auto stored = deskview::lookup_asset(fixture::policy_assets(), std::string("/") + page);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::string(stored->begin(), stored->end()), dumped);
  }
}

}  // namespace
