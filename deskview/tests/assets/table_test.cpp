// The built tables: every stored path is found and decodes to its file, nothing else is found,
// identical contents share one stream, and the layout has the promised shape.
#include <random>
#include <set>

#ifdef WEMLO_HAVE_BROTLI_ENCODER
#include <brotli/encode.h>
#endif

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using assets_test::expect_22_bit_windows;
using assets_test::expect_streams_shared_by_content;
using assets_test::expect_table_matches_folder;
using assets_test::folder_files;
using assets_test::text_of;

struct Table {
  const char* name;
  const deskview::EmbeddedAssets& (*assets)();
  std::filesystem::path folder;
};

std::vector<Table> fixture_tables() {
  return {{"single", fixture::single_assets, assets_test::fixture("single")},
          {"plain", fixture::plain_assets, assets_test::fixture("plain")}};
}

TEST(AssetTable, EveryFixtureFileIsFoundAndNearMissesAreNot) {
  for (const Table& table : fixture_tables()) {
    SCOPED_TRACE(table.name);
    expect_table_matches_folder(table.assets(), folder_files(table.folder));
  }
}

TEST(AssetTable, IdenticalFilesShareOneStreamAndDifferentFilesDoNot) {
  const auto& assets = fixture::plain_assets();
  expect_streams_shared_by_content(assets, folder_files(assets_test::fixture("plain")));
  auto stream = [&](std::string_view path) {
    for (const auto& e : deskview::list_assets(assets)) {
      if (e.path == path) return e.stream.data();
    }
    return static_cast<const std::uint8_t*>(nullptr);
  };
  EXPECT_EQ(stream("/same1.png"), stream("/same2.png"));
  EXPECT_NE(stream("/near1.png"), stream("/near2.png"));  // one byte apart
  EXPECT_EQ(text_of(*deskview::lookup_asset(assets, "/same1.png")),
            text_of(*deskview::lookup_asset(assets, "/same2.png")));
}

// The first bits of a Brotli stream give its window size: 1, then 5 in three bits, is 22 bits.
TEST(AssetTable, EveryStreamIsWrittenWithA22BitWindow) {
  for (const auto* assets : {&fixture::single_assets(), &fixture::plain_assets(), &fixture::policy_assets()})
    expect_22_bit_windows(*assets);
  // The empty file too, which an encoder would otherwise write with the smallest window.
  EXPECT_TRUE(deskview::lookup_asset(fixture::plain_assets(), "/empty.txt").value().empty());
}

TEST(AssetTable, OneEntryTableHasOnePairAndEmptyTableHasNone) {
  const auto& single = fixture::single_assets();
  EXPECT_EQ(single.files.pairs.size(), 1u);
  ASSERT_EQ(deskview::list_assets(single).size(), 1u);
  EXPECT_EQ(text_of(*deskview::lookup_asset(single, "/index.html")), "Hello from the only page.\n");
  EXPECT_FALSE(deskview::lookup_asset(single, "/other.html").has_value());
  EXPECT_FALSE(deskview::lookup_asset(single, "").has_value());

  const auto& empty = fixture::empty_assets();
  EXPECT_TRUE(empty.files.pairs.empty());
  EXPECT_TRUE(deskview::list_assets(empty).empty());
  EXPECT_TRUE(empty.global_hashes.empty());
  for (const char* path : {"/index.html", "/", ""}) {
    EXPECT_FALSE(deskview::lookup_asset(empty, path).has_value());
    EXPECT_FALSE(deskview::resolve_asset(empty, path, std::nullopt).has_value());
  }
}

// Every script file adds the hash of its text with LF line ends, whatever the file's own line
// ends are; the stored bytes keep the file's line ends.
TEST(AssetTable, ScriptHashesAreOfTheLfFormAndStoredBytesAreUnchanged) {
  const auto& assets = fixture::plain_assets();
  const auto files = folder_files(assets_test::fixture("plain"));
  std::multiset<std::string> expected;
  for (const auto& [key, bytes] : files) {
    if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
    std::string lf;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\r') {
        lf += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      } else {
        lf += bytes[i];
      }
    }
    expected.insert(assets_test::csp_sha256(lf));
  }
  std::multiset<std::string> actual;
  for (const auto& hash : assets.global_hashes) {
    EXPECT_EQ(hash.kind, deskview::CspSourceHash::Kind::script);
    EXPECT_EQ(hash.text.size(), 53u);
    actual.emplace(hash.text);
  }
  EXPECT_EQ(actual, expected);

  // crlf.js (CR LF and a lone CR) and lf.js hold the same text: the same hash, twice.
  EXPECT_EQ(actual.count(assets_test::csp_sha256("const a = 1;\nconst b = 2;\nconst c = 3;\n")), 2u);
  EXPECT_EQ(text_of(*deskview::lookup_asset(assets, "/crlf.js")), "const a = 1;\r\nconst b = 2;\rconst c = 3;\n");
  // Without a policy pages are stored as they are and no page has its own list.
  EXPECT_TRUE(assets.page_hashes.entries.empty());
  EXPECT_TRUE(assets.page_hashes.pairs.empty());
  EXPECT_EQ(deskview::page_csp_hashes(assets, "/index.html").size(), assets.global_hashes.size());
}

// A stream that does not decode is absent, never a crash, and resolution moves on to its fallbacks.
TEST(AssetTable, CorruptStreamsAreAbsent) {
  const auto& source = fixture::plain_assets();
  std::vector<deskview::AssetEntry> entries(source.files.entries.begin(), source.files.entries.end());
  const auto index_of = [&](std::string_view path) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == path; }) -
           entries.begin();
  };
  const std::size_t page = index_of("/page.html");
  const std::size_t root = index_of("/index.html");
  const auto good = entries[page].stream;
  std::vector<std::uint8_t> garbage(good.begin(), good.end());
  for (std::size_t i = 1; i < garbage.size(); ++i) garbage[i] ^= 0xA5;
  std::vector<std::uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0);
  const std::vector<std::uint8_t> large_garbage(20000, 0xFF);

  const std::vector<std::pair<const char*, std::span<const std::uint8_t>>> corruptions = {
      {"truncated", good.first(good.size() / 2)},
      {"truncated to nothing", good.first(0)},
      {"bytes changed", garbage},
      {"bytes after the stream", trailing},
      {"not a stream at all", large_garbage},
  };
  for (const auto& [what, stream] : corruptions) {
    SCOPED_TRACE(what);
    entries[page].stream = stream;
    deskview::EmbeddedAssets assets = source;
    assets.files.entries = entries;
    EXPECT_FALSE(deskview::lookup_asset(assets, "/page.html").has_value());
    // "/page" misses, then "/page.html" does not decode: the root page answers.
    const auto resolved = deskview::resolve_asset(assets, "/page", std::nullopt);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(text_of(resolved->bytes), text_of(*deskview::lookup_asset(source, "/index.html")));

    // With the root page broken as well, nothing answers.
    entries[root].stream = stream;
    assets.files.entries = entries;
    EXPECT_FALSE(deskview::resolve_asset(assets, "/unknown", std::nullopt).has_value());
    entries[root].stream = source.files.entries[root].stream;
  }
}

// The build stores what each stream decodes to, so that the decoder can take its buffer at once.
TEST(AssetTable, EveryEntryCarriesItsDecodedSize) {
  const std::vector<const deskview::EmbeddedAssets*> tables = {&fixture::single_assets(), &fixture::plain_assets(),
                                                          &fixture::policy_assets()};
  for (const deskview::EmbeddedAssets* table : tables) {
    for (const deskview::AssetEntry& entry : deskview::list_assets(*table)) {
      SCOPED_TRACE(entry.path);
      const auto bytes = deskview::lookup_asset(*table, entry.path);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(entry.decoded_size, bytes->size());
    }
  }
}

#ifdef WEMLO_HAVE_BROTLI_ENCODER
// The stored size is a hint for the output buffer only: whatever it says, a whole stream decodes
// to its bytes and a broken one is absent, also across the 4,096-byte pieces and past the hint.
TEST(AssetTable, DecodedSizeIsOnlyAHint) {
  // Part random, part repeated: long enough for many pieces, and a stream with several blocks.
  std::string text;
  std::mt19937 random(7);
  while (text.size() < 300'000) {
    if (random() % 2) {
      for (int i = 0; i < 700; ++i) text.push_back(static_cast<char>('a' + random() % 26));
    } else {
      text += "the same words again and again, ";
    }
  }
  std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t stream_size = stream.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &stream_size,
                                    stream.data()));
  stream.resize(stream_size);
  const std::string empty_text;
  const std::vector<std::uint8_t> empty_stream = {0x06};  // the empty stream, window 22

  const std::vector<std::size_t> hints = {0, 1, 4095, 4096, 4097, stream.size(), text.size() - 1,
                                          text.size(), text.size() + 1, text.size() * 3};
  for (const auto& [what, content, whole] :
       std::vector<std::tuple<const char*, const std::string*, std::span<const std::uint8_t>>>{
           {"large", &text, stream}, {"empty", &empty_text, empty_stream}}) {
    for (std::size_t hint : hints) {
      SCOPED_TRACE(std::string(what) + ", hint " + std::to_string(hint));
      std::vector<deskview::AssetEntry> entries = {{"/file", whole, hint}};
      const std::vector<deskview::DisplacementPair> pairs = {{0, 0}};
      deskview::EmbeddedAssets assets;
      assets.files = {pairs, entries, 0};
      const auto bytes = deskview::lookup_asset(assets, "/file");
      ASSERT_TRUE(bytes.has_value());
      EXPECT_TRUE(text_of(*bytes) == *content);
      if (content->empty()) continue;
      // Cut at a piece's edge, inside a piece, and one byte short of the end.
      for (std::size_t keep : {std::size_t{4096}, whole.size() / 2, whole.size() - 1}) {
        entries[0].stream = whole.first(keep);
        assets.files.entries = entries;
        EXPECT_FALSE(deskview::lookup_asset(assets, "/file").has_value()) << "cut to " << keep;
      }
    }
  }
}
#endif

}  // namespace
