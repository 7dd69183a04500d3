// The application manifest the build writes from the files that ship with the installer.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "sandbox.h"
#include "wemlo/setup/file_digest.h"
#include "worker.h"

namespace wemlo::setup {
namespace {

using testing::Sandbox;

// Parsing with ordered_json keeps the keys in the order they were written, so the key list below
// checks the field order as well as which fields are present.
TEST(AppManifest, DescribesTheShippedFiles) {
  const std::string text(app_manifest_text());
  const auto manifest = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "source_commit", "reused_app", "auto_update",
                                            "app_file", "app_sha256", "engine_sha256", "app_size"}));
  EXPECT_EQ(manifest["product"], "Wemlo");
  EXPECT_EQ(manifest["version"], "0.1.7");
  EXPECT_EQ(manifest["source_commit"], WEMLO_SOURCE_COMMIT);
  // source_commit must equal the build's commit macro and also be exactly 40 lowercase hex
  // characters, so an empty or shortened commit fails here even if the macro carries the same
  // value.
  EXPECT_TRUE(std::regex_match(manifest["source_commit"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(manifest["reused_app"], false);
  EXPECT_EQ(manifest["auto_update"], true);
  EXPECT_EQ(manifest["app_file"], "wemlo-desktop.exe");
  // Both digests are recomputed from the test payload and engine files with the same helper the
  // build uses; value() needs the digest to have been computed.
  EXPECT_EQ(manifest["app_sha256"], file_sha256_hex(Sandbox::win(WEMLO_TEST_PAYLOAD)).value());
  EXPECT_EQ(manifest["engine_sha256"], file_sha256_hex(Sandbox::win(WEMLO_TEST_ENGINE)).value());
  // app_size is the payload's size in bytes on disk, compared as a JSON number.
  EXPECT_EQ(manifest["app_size"], std::filesystem::file_size(WEMLO_TEST_PAYLOAD));
}

TEST(AppManifest, WrittenWithCrLfAndTwoSpaceIndentation) {
  const std::string text(app_manifest_text());
  // The prefix pins CRLF line ends and two-space indentation of the first members at once; on
  // failure the whole text is printed.
  EXPECT_TRUE(text.starts_with("{\r\n  \"product\": \"Wemlo\",\r\n  \"version\": \"0.1.7\",\r\n")) << text;
  EXPECT_TRUE(text.ends_with("\r\n}"));
  // Each LF must come right after a CR, so a single bare LF anywhere in the file fails.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    EXPECT_EQ(text[at - 1], '\r');
}

// Only the file name of the installer's built path is kept and looked for in the dist folder, next
// to a fixed engine.exe.
TEST(AppManifest, DistFolderHoldsTheInstallerAndItsEngine) {
  const std::filesystem::path dist(WEMLO_SETUP_DIST_DIR);
  EXPECT_TRUE(std::filesystem::is_regular_file(dist / std::filesystem::path(WEMLO_SETUP_EXE).filename()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dist / "engine.exe"));
}

}  // namespace
}  // namespace wemlo::setup
