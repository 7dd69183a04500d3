#pragma once
// Helpers shared by the asset table tests: the fixture tables and an independent view of the
// folders they were built from.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "assets_fixture_empty.h"
#include "assets_fixture_plain.h"
#include "assets_fixture_policy.h"
#include "assets_fixture_single.h"
#include "deskview/assets.h"
#ifdef WEMLO_HAVE_DESKTOP_ASSETS
#include "wemlo_desktop_assets.h"
#endif
#ifdef WEMLO_HAVE_SETUP_ASSETS
#include "wemlo_setup_assets.h"
#endif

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

inline std::string csp_sha256(std::string_view text) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

inline std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(WEMLO_ASSET_FIXTURES) / name;
}

}  // namespace assets_test
