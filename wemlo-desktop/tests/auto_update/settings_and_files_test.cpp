// Updater settings, the bounded file reader, the update lock, and the Minisign parsers and
// verifier against signatures made by the minisign tool.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "minisign.h"
#include "release.h"
#include "test_support.h"
#include "texts.h"
#include "update_files.h"
#include "updater_config.h"

namespace wemlo::desktop {
namespace {

using test::TempDir;

// The compiled-in settings must keep their stored layout with CRLF line ends, carry a
// 152-character Base64 key that the minisign key parser accepts, and name an endpoint built from
// the update host.
TEST(UpdaterSettings, CompiledInTextHasItsStoredFormAndIsValid) {
  std::string_view text = embedded_updater_config_text;
  EXPECT_TRUE(text.starts_with("{\r\n  \"enabled\": true,\r\n  \"publicKey\": \""));
  EXPECT_TRUE(text.ends_with("\",\r\n  \"endpoint\": \"" + std::string(UPDATE_MANIFEST_URL) + "\"\r\n}\r\n"));
  auto config = load_updater_config();
  ASSERT_TRUE(config);
  const auto& key = (*config)["publicKey"].get_ref<const std::string&>();
  EXPECT_EQ(key.size(), 152u);
  // The committed key is a real minisign public key.
  EXPECT_TRUE(parse_minisign_public_key_base64(key));
  EXPECT_EQ(UPDATE_MANIFEST_URL, "https://" + std::string(UPDATE_SITE_HOST) + "/desktop-update.json");
}

// Settings are valid only when enabled is the JSON boolean true, publicKey is a non-empty string
// and endpoint equals the manifest URL exactly; a trailing slash or a change of case is refused,
// while unknown keys such as extra are tolerated.
TEST(UpdaterSettings, ValidityRule) {
  const std::string url(UPDATE_MANIFEST_URL);
  auto text = [&](std::string enabled, std::string key, std::string endpoint) {
    return "{\"enabled\":" + enabled + ",\"publicKey\":" + key + ",\"endpoint\":" + endpoint + ",\"extra\":1}";
  };
  std::string upper = url;
  for (auto& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {text("true", "\"k\"", "\"" + url + "\""), true},
           {text("\"true\"", "\"k\"", "\"" + url + "\""), false},
           {text("1", "\"k\"", "\"" + url + "\""), false},
           {text("false", "\"k\"", "\"" + url + "\""), false},
           {text("true", "\"\"", "\"" + url + "\""), false},
           {text("true", "null", "\"" + url + "\""), false},
           {text("true", "\"k\"", "\"" + url + "/\""), false},
           {text("true", "\"k\"", "\"" + upper + "\""), false},
           {"{\"publicKey\":\"k\",\"endpoint\":\"" + url + "\"}", false},
           {"[true]", false},
           {"{\"enabled\":true,", false},
       }) {
    EXPECT_EQ(load_updater_config_text(c.text).has_value(), c.valid) << c.text;
  }
}

// Nesting 60 deep parses; 100000 deep is refused rather than exhausting the stack, and text after
// the record is refused.
TEST(UpdateJson, RefusesRecordsNestedTooDeeply) {
  EXPECT_TRUE(parse_update_json(std::string(60, '[') + std::string(60, ']')));
  EXPECT_FALSE(parse_update_json(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_FALSE(parse_update_json("{\"a\":1} trailing"));
}

// A file exactly at the limit is read whole and an empty file gives an empty buffer. One byte
// over, a folder, a symbolic link or a named pipe is refused as invalid, and a missing file is
// reported as unavailable.
TEST(ReadLimitedFile, BoundsAndRefusals) {
  TempDir dir;
  auto read = [&](std::string_view name, std::uint64_t limit) { return read_limited_file(dir / name, limit); };
  test::write_text(dir / "exact", std::string(128, 'x'));
  test::write_text(dir / "over", std::string(129, 'x'));
  test::write_text(dir / "empty", "");
  std::filesystem::create_directory(dir / "pending.json");
  std::filesystem::create_symlink(dir / "exact", dir / "package.bin");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  auto exact = read("exact", 128);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 128u);
  auto empty = read("empty", 128);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(read("over", 128).error().message, texts::invalid_update_file);
  EXPECT_EQ(read("pending.json", 65536).error(), texts::invalid_update_file);
  EXPECT_EQ(read("package.bin", 65536).error(), texts::invalid_update_file);  // the link, though its target fits
  // The pipe must be refused from its type, without an open or read that would block waiting for a
  // writer.
  EXPECT_EQ(read("fifo", 128).error(), texts::invalid_update_file);            // and no hang
  EXPECT_EQ(read("missing", 128).error(), texts::update_file_unavailable);
}

// The size check passes on the reported 0 bytes, so too large is only detected by reading 11 bytes
// with a limit of 10.
TEST(ReadLimitedFile, AFileThatGrowsIsReadOneBytePastTheLimitOnly) {
  // /proc/self/status reports size 0 in its metadata but holds more: the metadata check passes,
  // the read stops at limit + 1.
  auto r = read_limited_file("/proc/self/status", 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), texts::update_file_too_large);
}

TEST(ReadLimitedFile, AFileThatGrowsWithinTheLimitIsReadWhole) {
  // Announced as empty, so the buffer has to grow while reading.
  auto r = read_limited_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(r) << r.error();
  const std::string_view text(reinterpret_cast<const char*>(r->data()), r->size());
  EXPECT_TRUE(text.starts_with("Name:")) << text;
  EXPECT_TRUE(text.ends_with("\n"));
}

// 80 chunks of 65521 bytes give 5241680 bytes. The rolling sum multiplies by 131 before each byte,
// so a lost, repeated or reordered byte changes it.
TEST(ByteBuffer, GrowsPastHugePagesWithoutLosingBytes) {
  ByteBuffer buffer;
  std::vector<std::uint8_t> chunk(65'521);  // a prime size, so chunks straddle every boundary
  std::uint64_t expected_sum = 0;
  for (int round = 0; round < 80; ++round) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::uint8_t(i * 31 + round);
    for (auto b : chunk) expected_sum = expected_sum * 131 + b;
    ASSERT_TRUE(buffer.append(chunk));
  }
  ASSERT_EQ(buffer.size(), 80u * chunk.size());
  std::uint64_t sum = 0;
  for (auto b : buffer) sum = sum * 131 + b;
  EXPECT_EQ(sum, expected_sum);
  ByteBuffer moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.size(), 80u * chunk.size());
  // The second chunk was filled in round 1, so its byte 0 is 0 * 31 + 1, which is 1.
  EXPECT_EQ(moved[chunk.size()], std::uint8_t(1));  // the second chunk's first byte
}

// A separate process takes the lock and writes the ready file; polling waits up to 500 times 10 ms
// for it. The lock must be refused while that process lives and granted once it is killed.
TEST(UpdateLock, ASecondProcessCannotTakeIt) {
  TempDir dir;
  deskview::os::ProcessOptions o;
  o.program = WEMLO_LOCK_HOLDER;
  o.arguments = {dir.path().string(), (dir / "ready").string()};
  auto holder = deskview::os::start_process(o);
  ASSERT_TRUE(holder) << holder.error();
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(dir / "ready"));
  EXPECT_FALSE(open_update_lock(dir.path()));
  ASSERT_TRUE(holder->kill());
  EXPECT_TRUE(holder->wait().abnormal());
  auto lock = open_update_lock(dir.path());
  EXPECT_TRUE(lock);
  EXPECT_FALSE(open_update_lock(dir.path()));  // nor a second opener inside this process
  // Taking the lock never writes to the file, so it stays empty.
  EXPECT_EQ(std::filesystem::file_size(dir / "updater.lock"), 0u);
}

// A symbolic link at the lock's name is refused, and the missing file it points to must not be
// created through it.
TEST(UpdateLock, ALinkAtTheNameIsNotFollowed) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "updater.lock");
  EXPECT_FALSE(open_update_lock(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// Each kind of non-file at the name gets a fresh folder; SCOPED_TRACE names the kind in any
// failure.
TEST(UpdateLock, AnythingButAFileAtTheNameFailsAtOnce) {
  // A named pipe would make an open for writing wait for a reader for ever, with the start-up
  // (and the single-instance lock) held meanwhile.
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> kinds[] = {
      {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    TempDir dir;
    make(dir / "updater.lock");
    EXPECT_FALSE(open_update_lock(dir.path()));
  }
}

// Key generation runs the minisign tool, so both key pairs are made once per suite. The folder is
// heap-allocated so it outlives each test and is deleted in TearDownTestSuite.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_ = test::make_key_pair(dir_->path(), "a");
    other_ = test::make_key_pair(dir_->path(), "b");
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline TempDir* dir_ = nullptr;
  static inline test::KeyPair key_, other_;
};

// Runs once for a prehashed signature and once with the tool's legacy flag. Verification must fail
// for the other key, for changed data, for a changed trusted comment and for a changed key id.
TEST_F(MinisignTest, VerifiesWhatTheToolSigned) {
  auto file = dir_->path() / "package";
  test::write_text(file, "MZ package bytes");
  auto data = test::bytes_of("MZ package bytes");
  auto key = parse_minisign_public_key_base64(key_.pub_base64);
  auto other = parse_minisign_public_key_base64(other_.pub_base64);
  ASSERT_TRUE(key && other);
  for (bool legacy : {false, true}) {
    auto sig = parse_minisign_signature_base64(test::sign(key_, file, "timestamp:1\tversion:0.2.0", legacy));
    ASSERT_TRUE(sig);
    // The parsed signature records which of the two kinds it is: prehashed unless legacy.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tversion:0.2.0");
    EXPECT_TRUE(minisign_verify(*key, *sig, data));
    EXPECT_FALSE(minisign_verify(*other, *sig, data));
    auto tampered = data;
    tampered.back() ^= 1;
    EXPECT_FALSE(minisign_verify(*key, *sig, tampered));
    auto forged = *sig;
    forged.trusted_comment = "timestamp:1\tversion:9.9.9";  // not covered by the global signature
    EXPECT_FALSE(minisign_verify(*key, forged, data));
    auto other_id = *sig;
    other_id.key_id[0] ^= 1;
    EXPECT_FALSE(minisign_verify(*key, other_id, data));
  }
}

// The trusted comment must hold a tab-separated field starting with "version:" whose value, after
// a leading v, equals the release text, build metadata included. Only the first such field counts,
// no space may follow the colon, and a value that is not a version still matches itself.
TEST_F(MinisignTest, SignatureRuleWantsTheReleaseVersionInTheTrustedComment) {
  auto file = dir_->path() / "versioned";
  test::write_text(file, "MZ!");
  auto data = test::bytes_of("MZ!");
  auto key = *parse_minisign_public_key_base64(key_.pub_base64);
  struct Case {
    std::string comment, release;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"timestamp:1\tversion:0.2.0", "0.2.0", true},
                                         {"version:v0.2.0\tfile:x", "0.2.0", true},
                                         {"version:0.2.0+b1", "0.2.0+b1", true},
                                         {"version:0.2.0+b1", "0.2.0", false},
                                         {"version:0.2.1", "0.2.0", false},
                                         {"version:0.2.0\tversion:0.2.1", "0.2.0", true},
                                         {"version:0.2.1\tversion:0.2.0", "0.2.0", false},
                                         {"timestamp:1\tfile:x", "0.2.0", false},
                                         {"version: 0.2.0", "0.2.0", false},
                                         {"xversion:0.2.0", "0.2.0", false},
                                         {"version:banana", "banana", true}}) {
    auto sig = test::sign(key_, file, c.comment);
    EXPECT_EQ(signature_rule_holds(key, sig, c.release, data), c.ok) << c.comment << " / " << c.release;
  }
}

// A public key file needs an "untrusted comment:" line followed by exactly one key line, ending in
// LF or CRLF. A trailing padding character, a key line cut to 52 characters or any extra line is
// refused, and so is a signature file with only its comment.
TEST(MinisignParsing, RefusesMalformedFiles) {
  const std::string pub_line = "RWTLwMLqbeg9iBKEZv6zJs7/sQsRq2PTgUqumDCHTjWM9ChOn4QAGJHl";
  EXPECT_TRUE(parse_minisign_public_key_file("untrusted comment: k\n" + pub_line + "\n"));
  EXPECT_TRUE(parse_minisign_public_key_file("untrusted comment: k\r\n" + pub_line + "\r\n"));
  EXPECT_FALSE(parse_minisign_public_key_file(pub_line));
  EXPECT_FALSE(parse_minisign_public_key_file("comment: k\n" + pub_line));
  EXPECT_FALSE(parse_minisign_public_key_file("untrusted comment: k\n" + pub_line + "=\n"));
  EXPECT_FALSE(parse_minisign_public_key_file("untrusted comment: k\n" + pub_line.substr(0, 52) + "\n"));
  EXPECT_FALSE(parse_minisign_public_key_file("untrusted comment: k\n" + pub_line + "\nextra\n"));
  EXPECT_FALSE(parse_minisign_signature_file("untrusted comment: x\n"));
  // decode_base64 refuses a newline and input whose length is not a multiple of 4.
  EXPECT_FALSE(decode_base64("QUJD\n"));
  EXPECT_FALSE(decode_base64("QUJ"));
  EXPECT_EQ(decode_base64("QUJD"), "ABC");
}

}  // namespace
}  // namespace wemlo::desktop
