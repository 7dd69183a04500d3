#pragma once
// Checks of a built asset table against the folder it was built from, for the framework's own
// fixture tables and for any program's table alike.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deskview/assets.h"

namespace assets_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every regular file under `folder`, keyed "/" + relative path, with its bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files["/" + std::filesystem::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

namespace detail {

// Keys that differ from a stored one by a little and must never be taken for it.
inline std::vector<std::string> near_misses(std::string_view key) {
  std::vector<std::string> misses;
  misses.emplace_back(key.substr(1));                    // without the leading "/"
  misses.push_back(std::string(key) + "x");              // one more byte
  misses.emplace_back(key.substr(0, key.size() - 1));    // one byte fewer
  std::string flipped(key);
  flipped.back() = static_cast<char>(flipped.back() ^ 0x20);  // case of the last letter
  misses.push_back(flipped);
  misses.push_back("/" + std::string(key));              // doubled "/"
  return misses;
}

}  // namespace detail

inline void expect_table_matches_folder(const deskview::EmbeddedAssets& assets,
                                        const std::map<std::string, std::string>& files) {
  const auto entries = deskview::list_assets(assets);
  ASSERT_EQ(entries.size(), files.size());
  EXPECT_EQ(assets.files.pairs.size(), (files.size() + 4) / 5);

  std::set<std::string> stored_keys;
  for (const deskview::AssetEntry& entry : entries) stored_keys.emplace(entry.path);
  for (const auto& [key, bytes] : files) {
    SCOPED_TRACE(key);
    const auto found = deskview::lookup_asset(assets, key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(text_of(*found), bytes);
    for (const std::string& miss : detail::near_misses(key)) {
      if (stored_keys.count(miss)) continue;
      EXPECT_FALSE(deskview::lookup_asset(assets, miss).has_value()) << miss;
    }
  }
}

// Streams are shared exactly when contents are equal: the number of distinct stored streams is
// the number of distinct contents, and two paths share a stream only if their bytes are equal.
inline void expect_streams_shared_by_content(const deskview::EmbeddedAssets& assets,
                                             const std::map<std::string, std::string>& files) {
  std::map<std::string, const std::uint8_t*> stream_of_content;
  std::set<const std::uint8_t*> streams;
  for (const deskview::AssetEntry& entry : deskview::list_assets(assets)) {
    const std::string& content = files.at(std::string(entry.path));
    const auto [it, inserted] = stream_of_content.try_emplace(content, entry.stream.data());
    EXPECT_EQ(it->second, entry.stream.data()) << entry.path << " does not share its stream";
    streams.insert(entry.stream.data());
  }
  EXPECT_EQ(streams.size(), stream_of_content.size());
}

// The first bits of a Brotli stream give its window size: 1, then 5 in three bits, is 22 bits.
inline void expect_22_bit_windows(const deskview::EmbeddedAssets& assets) {
  for (const deskview::AssetEntry& entry : deskview::list_assets(assets)) {
    ASSERT_FALSE(entry.stream.empty());
    EXPECT_EQ(entry.stream[0] & 0x0F, 0x0B) << entry.path;
  }
}

}  // namespace assets_test
