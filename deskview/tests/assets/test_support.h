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
#include "table_checks.h"

namespace assets_test {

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
