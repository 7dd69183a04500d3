// One update check end to end: a local HTTPS update site, packages signed by the minisign tool,
// and a real update folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "failing_allocation.h"
#include "test_support.h"
#include "texts.h"
#include "update_check.h"
#include "update_files.h"
#include <deskview/error.h>

namespace wemlo::desktop {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

// The host comes from a build-time macro, and package_url is built from it so published manifests
// point at the site's own origin.
const std::string host(UPDATE_SITE_HOST);
const std::string package_path = "/site-assets/0123456789abcdef0123/Wemlo-update.exe";
const std::string package_url = "https://" + host + package_path;

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Built once for all tests: one site, a release key and an unrelated key. The updater settings
  // are made from the release key, so only packages signed with key_ can pass.
  static void SetUpTestSuite() {
    shared_ = new TempDir;
    site_ = new test::UpdateSite(shared_->path());
    key_ = test::make_key_pair(shared_->path(), "release");
    wrong_key_ = test::make_key_pair(shared_->path(), "wrong");
    site_->seams().updater_config_text = test::config_text_for(key_);
  }
  // The site goes before the temporary folder it serves from.
  static void TearDownTestSuite() {
    delete site_;
    delete shared_;
  }
  // Each test gets a fresh updates folder and the current version 0.1.7. before_ records the
  // request count so new_paths sees only requests made after this point.
  void SetUp() override {
    folder_ = dir_.path() / "updates";
    fs::create_directory(folder_);
    host_.current_version = "0.1.7";
    host_.test_seams = &site_->seams();
    before_ = site_->requests().size();
  }

  // Writes the package, signs it, and publishes manifest and package.
  nlohmann::json publish(const std::string& bytes, const std::string& version = "0.2.0",
                         const std::string& comment = "", const test::KeyPair* signer = nullptr,
                         nlohmann::json package_route = {}) {
    auto file = dir_.path() / "package.src";
    test::write_text(file, bytes);
    return publish_file(file, version, comment, signer, package_route);
  }
  nlohmann::json publish_file(const fs::path& file, const std::string& version, const std::string& comment = "",
                              const test::KeyPair* signer = nullptr, nlohmann::json package_route = {}) {
    // The default signed comment names the file and the version; tests pass their own comment to
    // drop or change the version.
    auto sig = test::sign(signer ? *signer : key_, file,
                          comment.empty() ? "timestamp:1700000000\tfile:Wemlo-update.exe\tversion:" + version : comment);
    // The record has an extra key with unsorted nested keys and a second platform pointing
    // elsewhere, which shows how it is stored and that only the windows-x86_64 entry is used.
    nlohmann::json record = {{"version", "v" + version},
                             {"notes", "Исправления"},
                             {"pub_date", "2024-05-01T10:00:00Z"},
                             {"x-extra", {{"b", 1}, {"a", 2}}},
                             {"platforms", {{"windows-x86_64", {{"url", package_url}, {"signature", sig}}},
                                            {"linux-x86_64", {{"url", "https://elsewhere/x"}, {"signature", "x"}}}}}};
    // Unless a test gives its own route, the package path serves the signed file itself.
    if (package_route.is_null()) package_route = {{"status", 200}, {"body_file", file.string()}};
    site_->set_routes({{"/desktop-update.json", {{"status", 200}, {"body", record.dump(2)}}},
                       {package_path, package_route}});
    return record;
  }
  void set_manifest(const nlohmann::json& route) {
    site_->set_routes({{"/desktop-update.json", route}});
  }
  std::vector<std::string> new_paths() {
    std::vector<std::string> out;
    auto all = site_->requests();
    // Each recorded request is a JSON object; only its path is compared.
    for (auto i = before_; i < all.size(); ++i) out.push_back(all[i]["path"]);
    return out;
  }
  deskview::Result<void> check() { return check_for_update(folder_, host_); }
  // pending.json is what marks a staged update.
  bool staged() { return fs::exists(folder_ / "pending.json"); }

  static inline TempDir* shared_ = nullptr;
  static inline test::UpdateSite* site_ = nullptr;
  static inline test::KeyPair key_, wrong_key_;
  TempDir dir_;
  fs::path folder_;
  UpdateHost host_;
  std::size_t before_ = 0;
  test::ScopedEnv env_ = test::no_proxies();
};

TEST_F(UpdateCheckTest, StagesANewerSignedPackage) {
  auto record = publish("MZ new version");
  // The message re-runs check() only when the assertion fails.
  ASSERT_TRUE(check()) << check().error();
  EXPECT_EQ(new_paths(), (std::vector<std::string>{"/desktop-update.json", package_path}));
  EXPECT_EQ(test::read_text(folder_ / "package.bin"), "MZ new version");
  // The record as received, compact, keys sorted at every level.
  EXPECT_EQ(test::read_text(folder_ / "pending.json"), record.dump());
  // nlohmann::json keeps object keys sorted, so "notes" comes first among notes, platforms,
  // pub_date, version and x-extra.
  EXPECT_TRUE(test::read_text(folder_ / "pending.json").starts_with("{\"notes\":"));
  // The temporary .next files are gone once staging finished.
  EXPECT_FALSE(fs::exists(folder_ / "package.next"));
  EXPECT_FALSE(fs::exists(folder_ / "pending.next"));

  // While it waits, no request is sent at all.
  before_ = site_->requests().size();
  // With an update staged, the check succeeds without sending anything.
  EXPECT_TRUE(check());
  EXPECT_TRUE(new_paths().empty());
}

TEST_F(UpdateCheckTest, NothingToDo) {
  // 204 means nothing is on offer.
  set_manifest({{"status", 204}});
  ASSERT_TRUE(check());
  FILE* err = std::tmpfile();
  // A quiet round asks to be run again in 900 seconds and writes nothing to the error stream.
  EXPECT_EQ(run_update_round(folder_, host_, err), 900s);
  EXPECT_EQ(std::ftell(err), 0);
  std::fclose(err);

  // Equal, older and pre-release versions are all not newer: 0.1.7-rc.1 sorts below 0.1.7.
  for (const char* version : {"0.1.7", "0.1.6", "0.1.7-rc.1", "0.0.99"}) {
    publish("MZ same or older", version);
    ASSERT_TRUE(check()) << version;
  }
  // Six manifest requests: the check above, the round, and one for each of the four versions; no
  // package request.
  EXPECT_EQ(new_paths(), std::vector<std::string>(6, "/desktop-update.json"));
  EXPECT_FALSE(staged());
}

TEST_F(UpdateCheckTest, AnAttemptedVersionIsNotFetchedAgain) {
  publish("MZ attempted");
  // The marker names 0.2.0 exactly, so only the manifest is fetched.
  test::write_text(folder_ / "attempted-version.txt", "0.2.0");
  ASSERT_TRUE(check());
  EXPECT_EQ(new_paths(), std::vector<std::string>{"/desktop-update.json"});
  // With a line end it is another text: the package is fetched.
  test::write_text(folder_ / "attempted-version.txt", "0.2.0\n");
  ASSERT_TRUE(check());
  EXPECT_TRUE(staged());
}

TEST_F(UpdateCheckTest, AMarkerThatCannotBeReadStopsTheDownloadOnlyWhereItCanNeverBeWritten) {
  // A regular file the next installation overwrites: the package is fetched and staged once. A
  // marker no installation can write would let the same package be fetched, staged and started
  // at every start, so nothing is fetched.
  struct Case {
    const char* name;
    std::function<void(const fs::path& marker)> prepare;
    // Whether the package is requested and staged for that marker.
    bool fetched;
  };
  const Case cases[] = {
      {"link to a file naming the version",
       [&](const fs::path& m) {
         test::write_text(dir_.path() / "elsewhere.txt", "0.2.0");
         fs::create_symlink(dir_.path() / "elsewhere.txt", m);
       },
       false},
      {"link to nothing", [&](const fs::path& m) { fs::create_symlink(dir_.path() / "nothing", m); }, false},
      {"folder", [](const fs::path& m) { fs::create_directory(m); }, false},
      {"named pipe", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, false},
      {"longer than a version can be", [](const fs::path& m) { test::write_text(m, std::string(129, '9')); }, true},
      {"much longer, naming the version first",
       [](const fs::path& m) { test::write_text(m, "0.2.0" + std::string(1 << 20, '\n')); }, true},
  };
  // One publication serves every case; each case starts from an empty updates folder.
  publish("MZ attempted or not");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    c.prepare(folder_ / "attempted-version.txt");
    before_ = site_->requests().size();
    if (c.fetched) {
      const auto result = check();
      EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().message);
      EXPECT_EQ(new_paths(), (std::vector<std::string>{"/desktop-update.json", package_path}));
      EXPECT_TRUE(staged());
    } else {
      // Markers that are not regular files refuse the download after the manifest, with the
      // cache-unavailable error.
      EXPECT_EQ(check(), deskview::make_error(std::string(texts::update_cache_unavailable)));
      EXPECT_EQ(new_paths(), std::vector<std::string>{"/desktop-update.json"});
      EXPECT_FALSE(staged());
    }
    // Removes the link case's target so it cannot leak into the next case.
    fs::remove(dir_.path() / "elsewhere.txt");
  }
}

TEST_F(UpdateCheckTest, AVersionTooLongToRecordIsRefusedBeforeTheDownload) {
  // 128 bytes still fit the marker; one more could never be read back from it.
  const std::string fits = "0.2.0-" + std::string(122, 'a');
  const std::string too_long = fits + "a";
  publish("MZ long version", too_long);
  // The version is refused from the manifest alone, before any package request.
  EXPECT_EQ(check(), deskview::make_error(std::string(texts::update_version_rejected)));
  EXPECT_EQ(new_paths(), std::vector<std::string>{"/desktop-update.json"});
  EXPECT_FALSE(staged());

  // The 128-byte version is published again and does get staged.
  publish("MZ long version", fits);
  before_ = site_->requests().size();
  ASSERT_TRUE(check()) << check().error();
  EXPECT_TRUE(staged());
}

TEST_F(UpdateCheckTest, RunningOutOfMemoryForADownloadedChunkInterruptsTheDownload) {
  // Chunks arrive in libcurl's callback, called from C code that no exception may cross.
  publish("MZ" + std::string(1 << 20, 'x'));
  std::optional<deskview::Result<void>> result;
  {
    // Nothing else in a check asks for this much at once: the manifest is small, and the
    // package goes into a buffer of its own, not into C++ allocations.
    test::FailingAllocations shortage(4096);
    result = check();
    // At least one allocation was denied during the check, so the shortage was actually met.
    EXPECT_GT(test::FailingAllocations::refused(), 0u);
  }
  // The refusal ends as an interrupted download instead of an exception, after the package was
  // requested, and nothing is staged.
  EXPECT_EQ(*result, deskview::make_error(std::string(texts::update_download_interrupted)));
  EXPECT_EQ(new_paths(), (std::vector<std::string>{"/desktop-update.json", package_path}));
  EXPECT_FALSE(staged());
}

TEST_F(UpdateCheckTest, ManifestFailures) {
  // Just over 70,000 bytes: with its length announced it is refused as an invalid manifest;
  // streamed in chunks it is refused as too large.
  std::string big(70'000, ' ');
  big = "{\"version\":\"0.2.0\"" + big + "}";
  struct Case {
    nlohmann::json route;
    std::string_view error;
  };
  for (const auto& c : std::vector<Case>{
           {{{"status", 200}, {"body", big}}, texts::invalid_update_manifest},
           {{{"status", 200}, {"body", big}, {"mode", "chunked"}}, texts::update_manifest_too_large},
           {{{"status", 200}, {"mode", "endless"}}, texts::update_manifest_too_large},
           {{{"status", 200}, {"mode", "lie_length"}, {"length", 100}}, texts::update_check_interrupted},
           {{{"status", 500}, {"body", "{}"}}, texts::invalid_update_manifest},
           {{{"status", 302}, {"headers", {{"Location", package_path}}}}, texts::invalid_update_manifest},
           {{{"status", 200}, {"body", "not json"}}, texts::invalid_update_manifest},
           {{{"status", 200}, {"body", "{\"version\":\"0.2.0\",\"name\":\"0.2.0\",\"url\":\"" + package_url + "\",\"signature\":\"x\"}"}},
            texts::update_version_rejected},
           {{{"status", 200}, {"body", "{\"version\":\"0.2\",\"url\":\"" + package_url + "\",\"signature\":\"x\"}"}},
            texts::update_version_rejected},
           {{{"status", 200}, {"body", "{\"version\":\"0.2.0\",\"pub_date\":\"2024-05-01 10:00\",\"url\":\"" + package_url + "\",\"signature\":\"x\"}"}},
            texts::update_version_rejected},
           {{{"status", 200}, {"body", "{\"version\":\"0.2.0\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" + package_url + "\",\"signature\":\"x\"}}}"}},
            texts::update_version_rejected},
           {{{"status", 200}, {"body", "{\"version\":\"0.2.0\",\"url\":\"https://elsewhere.example/x\",\"signature\":\"x\"}"}},
            texts::update_origin_rejected},
       }) {
    // Each case replaces the manifest route and must fail with its own error text.
    set_manifest(c.route);
    auto r = check();
    ASSERT_FALSE(r) << c.route.dump().substr(0, 200);
    EXPECT_EQ(r.error().message, c.error) << c.route.dump().substr(0, 200);
  }
  // No case staged anything, and no case got as far as asking for the package.
  EXPECT_FALSE(staged());
  // None of these reached the package.
  for (const auto& p : new_paths()) EXPECT_EQ(p, "/desktop-update.json");

  FILE* err = std::tmpfile();
  // A failing round retries in 300 seconds and reports the last case's error, origin rejected, as
  // one line.
  EXPECT_EQ(run_update_round(folder_, host_, err), 300s);
  std::rewind(err);
  char line[200] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, err));
  EXPECT_STREQ(line, "Wemlo update: Update origin rejected; retrying in five minutes\n");
  std::fclose(err);
}

// A flat manifest with "name" instead of "version" and a top-level url and signature is accepted,
// with a signed comment that is only the version.
TEST_F(UpdateCheckTest, TopLevelUrlAndSignatureServeWithoutPlatforms) {
  auto file = dir_.path() / "flat.src";
  test::write_text(file, "MZ flat");
  auto sig = test::sign(key_, file, "version:0.2.0");
  set_manifest({{"status", 200}, {"body", nlohmann::json{{"name", "0.2.0"}, {"url", package_url}, {"signature", sig}}.dump()}});
  site_->set_routes({{"/desktop-update.json", {{"status", 200}, {"body", nlohmann::json{{"name", "0.2.0"}, {"url", package_url}, {"signature", sig}}.dump()}}},
                     {package_path, {{"status", 200}, {"body_file", file.string()}}}});
  ASSERT_TRUE(check());
  EXPECT_EQ(test::read_text(folder_ / "package.bin"), "MZ flat");
}

TEST_F(UpdateCheckTest, PackageRefusals) {
  struct Case {
    std::string bytes, comment;
    const test::KeyPair* signer;
    nlohmann::json route;
    std::string_view error;
  };
  // Packages must start with "MZ"; "PK…" and the one-byte "M" are refused as invalid packages.
  const std::string not_mz = "PK not an installer";
  for (const auto& c : std::vector<Case>{
           {not_mz, "", nullptr, {}, texts::invalid_update_package},
           {not_mz, "", &wrong_key_, {}, texts::update_signature_rejected},
           {"MZ wrong key", "", &wrong_key_, {}, texts::update_signature_rejected},
           {"MZ no version", "timestamp:1\tfile:Wemlo-update.exe", nullptr, {}, texts::update_signature_rejected},
           {"MZ other version", "timestamp:1\tversion:0.2.1", nullptr, {}, texts::update_signature_rejected},
           {"M", "", nullptr, {}, texts::invalid_update_package},
           {"MZ", "", nullptr, {{"status", 302}, {"headers", {{"Location", "/x"}}}}, texts::invalid_update_response},
           {"MZ", "", nullptr, {{"status", 404}, {"body", "gone"}}, texts::invalid_update_response},
           {"MZ", "", nullptr, {{"status", 200}, {"mode", "lie_length"}, {"length", 134'217'729}}, texts::invalid_update_response},
           {"MZ", "", nullptr, {{"status", 200}, {"mode", "lie_length"}, {"length", 50}}, texts::update_download_interrupted},
           {"MZ", "", nullptr, {{"status", 200}, {"mode", "endless"}}, texts::update_package_too_large},
       }) {
    // Every case publishes version 0.2.0; signer null means the release key.
    publish(c.bytes, "0.2.0", c.comment, c.signer, c.route);
    auto r = check();
    ASSERT_FALSE(r) << c.bytes << " " << c.route.dump();
    // The second case shows the signature is checked before the leading bytes: a non-MZ file under
    // the wrong key is reported as a signature refusal.
    EXPECT_EQ(r.error(), c.error) << c.bytes << " " << c.route.dump();
    EXPECT_FALSE(staged());
    // A refused package leaves no package.bin behind.
    EXPECT_FALSE(fs::exists(folder_ / "package.bin"));
  }
}

// 134,217,728 bytes is exactly 128 MiB, the largest package accepted.
TEST_F(UpdateCheckTest, PackageSizeLimitIsExact) {
  auto file = dir_.path() / "big.src";
  {
    std::ofstream out(file, std::ios::binary);
    out << "MZ";
    // Seeking past the end makes the file exactly that long, filled with zero bytes up to the
    // final byte.
    out.seekp(134'217'728 - 1);
    out.put('\x01');
  }
  ASSERT_EQ(fs::file_size(file), 134'217'728u);
  publish_file(file, "0.2.0");
  ASSERT_TRUE(check()) << check().error();
  EXPECT_EQ(fs::file_size(folder_ / "package.bin"), 134'217'728u);
  // Removes the staged record so the next checks are not skipped as waiting.
  remove_update_file(folder_ / "pending.json");

  // One byte more, streamed and announced.
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.put('\x02');
  }
  // One byte over: streamed in chunks it is too large, and announced by length it is refused as an
  // invalid response before the body.
  for (auto [route, error] : std::vector<std::pair<nlohmann::json, std::string_view>>{
           {{{"status", 200}, {"body_file", file.string()}, {"mode", "chunked"}}, texts::update_package_too_large},
           {{{"status", 200}, {"body_file", file.string()}}, texts::invalid_update_response}}) {
    publish_file(file, "0.2.0", "", nullptr, route);
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_FALSE(staged());
}

TEST_F(UpdateCheckTest, StagingCutShortNeverLeavesARecordBesideAnotherPackage) {
  const std::string old_pkg = "MZ old", new_pkg = "MZ new";
  const std::string new_record = "{\"version\":\"0.2.0\"}";
  // 2 x 6 = 12 stagings, each cut short after one of its moves.
  for (bool had_old : {false, true}) {
    for (StagingMove stop : {StagingMove::old_record_removed, StagingMove::package_written,
                             StagingMove::old_package_removed, StagingMove::package_in_place,
                             StagingMove::record_written, StagingMove::record_in_place}) {
      SCOPED_TRACE(::testing::Message() << "old package " << had_old << ", stopped after move " << int(stop));
      fs::remove_all(folder_);
      fs::create_directory(folder_);
      if (had_old) test::write_text(folder_ / "package.bin", old_pkg);
      // A dangling link or a directory at pending.json does not stop a check; it is cleared first.
      fs::create_symlink(folder_ / "nowhere", folder_ / "pending.json");
      // The stop argument ends staging right after that move, standing in for a process cut short
      // there.
      ASSERT_TRUE(stage_update(folder_, test::bytes_of(new_pkg), new_record, stop));
      // Whenever a record exists, the package beside it is the new one.
      if (fs::exists(folder_ / "pending.json")) {
        EXPECT_EQ(test::read_text(folder_ / "pending.json"), new_record);
        EXPECT_EQ(test::read_text(folder_ / "package.bin"), new_pkg);
      }
      // The record appears only once the final move is done.
      EXPECT_EQ(stop == StagingMove::record_in_place, fs::exists(folder_ / "pending.json"));
    }
  }
  // Real failures on the way: something in the way of a write or a rename.
  for (const char* obstacle : {"package.next", "pending.next", "pending.json"}) {
    SCOPED_TRACE(obstacle);
    fs::remove_all(folder_);
    // A directory with content at that name makes the write or rename fail.
    fs::create_directories(folder_ / obstacle / "inside");
    test::write_text(folder_ / "package.bin", old_pkg);
    auto r = stage_update(folder_, test::bytes_of(new_pkg), new_record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), texts::update_cache_unavailable);
    // No failure leaves a regular pending.json.
    EXPECT_FALSE(fs::is_regular_file(folder_ / "pending.json"));
  }
}

TEST_F(UpdateCheckTest, ACheckThatCannotStageSaysSo) {
  publish("MZ cannot stage");
  // The same obstacle inside a full check is reported instead of hidden.
  fs::create_directories(folder_ / "package.next" / "x");
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::update_cache_unavailable);
  EXPECT_FALSE(staged());
}

TEST_F(UpdateCheckTest, InvalidSettings) {
  // A copy of the site's seams with settings that disable updates: no request is made and the
  // check says updates are not configured.
  UpdateTestSeams seams = site_->seams();
  seams.updater_config_text = "{\"enabled\":false}";
  host_.test_seams = &seams;
  EXPECT_EQ(check().error(), texts::updates_not_configured);
  EXPECT_TRUE(new_paths().empty());
}

}  // namespace
}  // namespace wemlo::desktop
