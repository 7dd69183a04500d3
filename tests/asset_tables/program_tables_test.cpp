// The two programs' own tables: each holds every file of its folder the way the framework's tables
// are built, the desktop's packaged manifest agrees with its table, and the installer's page is
// stored for its content security policy.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "table_checks.h"
#include "wemlo_desktop_assets.h"
#include "wemlo_setup_assets.h"

namespace {

using assets_test::folder_files;
using assets_test::text_of;

// Checks the desktop table against its source folder with the shared helpers. It then decodes
// every entry and compares the decoded length with the entry's recorded decoded_size.
TEST(DesktopTable, HoldsEveryFileOfItsFolderEachContentStoredOnce) {
  const auto files = folder_files(WEMLO_SOURCE_DIR "/connected-web");
  assets_test::expect_table_matches_folder(wemlo_desktop_assets(), files);
  assets_test::expect_streams_shared_by_content(wemlo_desktop_assets(), files);
  assets_test::expect_22_bit_windows(wemlo_desktop_assets());
  for (const deskview::AssetEntry& entry : deskview::list_assets(wemlo_desktop_assets())) {
    SCOPED_TRACE(entry.path);
    const auto bytes = deskview::lookup_asset(wemlo_desktop_assets(), entry.path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(entry.decoded_size, bytes->size()) << "the build stored another decoded size";
  }
}

// The desktop's own pages, reached only through the local app origin.
const std::set<std::string> kOwnFiles = {"asset-manifest.json", "desktop-bootstrap.html", "start.js",
                                         "start.css", "wemlo-tray-menu.html", "wemlo-tray-menu.css",
                                         "wemlo-tray-menu.js"};

// The manifest maps request paths to table keys. "/" goes to index.html, and every packaged file
// other than the desktop's own appears under both its plain and its percent-escaped path, each
// pointing at its key. The member names must be exactly these.
TEST(DesktopTable, ManifestNamesEveryPackagedFileAndNothingElse) {
  const auto& assets = wemlo_desktop_assets();
  const auto manifest_bytes = deskview::lookup_asset(assets, "/asset-manifest.json");
  ASSERT_TRUE(manifest_bytes.has_value());
  const auto manifest = nlohmann::json::parse(text_of(*manifest_bytes));
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.value("/", ""), "index.html");

  std::set<std::string> expected_names = {"/"};
  for (const deskview::AssetEntry& entry : deskview::list_assets(assets)) {
    // Table paths start with "/", and the key without it is both the manifest's value and the form
    // kOwnFiles lists.
    const std::string key(entry.path.substr(1));
    if (kOwnFiles.count(key)) continue;
    const std::string plain = "/" + key;
    expected_names.insert(plain);
    std::string escaped;
    for (char c : plain) {
      switch (c) {
        case '+': escaped += "%2B"; break;
        case '[': escaped += "%5B"; break;
        case ']': escaped += "%5D"; break;
        case '@': escaped += "%40"; break;
        default: escaped += c;
      }
    }
    expected_names.insert(escaped);
    EXPECT_EQ(manifest.value(plain, ""), key);
    EXPECT_EQ(manifest.value(escaped, ""), key);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : manifest.items()) {
    names.insert(name);
    ASSERT_TRUE(value.is_string()) << name;
    // Every member answers a file the table holds, under its key.
    EXPECT_TRUE(deskview::lookup_asset(assets, "/" + value.get<std::string>()).has_value()) << name;
  }
  EXPECT_EQ(names, expected_names);
}

// No page here carries hashes of its own, while every .js or .mjs entry contributes one global
// script hash, so the two counts must match.
TEST(DesktopTable, HasNoPageHashesAndOneScriptHashPerScript) {
  const auto& assets = wemlo_desktop_assets();
  EXPECT_TRUE(assets.page_hashes.entries.empty());
  std::size_t scripts = 0;
  for (const auto& entry : deskview::list_assets(assets)) {
    scripts += entry.path.ends_with(".js") || entry.path.ends_with(".mjs");
  }
  EXPECT_EQ(assets.global_hashes.size(), scripts);
}

// The installer's index.html is stored in its reserialized form with no CR left, and it has an
// entry among the page hashes.
TEST(SetupTable, PageIsStoredForItsPolicy) {
  const auto& assets = wemlo_setup_assets();
  const auto page = deskview::lookup_asset(assets, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(text_of(*page).find('\r'), std::string::npos);
  bool has_entry = false;
  for (const auto& entry : assets.page_hashes.entries) has_entry |= entry.path == "/index.html";
  EXPECT_TRUE(has_entry);

  std::size_t scripts = 0;
  // Only .js entries are counted, and the global hash count must equal that number.
  for (const auto& entry : deskview::list_assets(assets)) scripts += entry.path.ends_with(".js");
  EXPECT_EQ(assets.global_hashes.size(), scripts);

  // Resolving "/" against a base policy must give a policy that contains every inline-script hash
  // of /index.html, which shows that "/" serves that page with its hashes.
  const auto resolved = deskview::resolve_asset(assets, "/", std::string("script-src 'self'"));
  ASSERT_TRUE(resolved.has_value() && resolved->csp.has_value());
  for (const auto& hash : deskview::page_csp_hashes(assets, "/index.html")) {
    EXPECT_NE(resolved->csp->find(hash.text), std::string::npos);
  }
}

}  // namespace
