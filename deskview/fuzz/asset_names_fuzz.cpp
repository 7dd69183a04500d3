// asset-pack's naming against the lookup: a file's place in the folder (the input, with "/"
// between names) is accepted exactly when a request can reach the key it would be stored under.
// Each input builds a one-entry table under the name as it stands and asks resolve_asset for it
// with every byte percent-encoded, as a browser may send it.
#include <brotli/encode.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "asset_names.h"
#include "deskview/assets.h"
#include "deskview/utf8.h"
#include "percent_encode.h"
#include "perfect_hash.h"

namespace {

std::vector<std::uint8_t> brotli(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(0, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()))
    std::abort();
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace deskview;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    names.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  // Messages show every name as printable UTF-8, where a backslash only ever starts an escape.
  const std::string shown = asset_pack::display_name(names);
  if (!is_valid_utf8(shown)) std::abort();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == '\\' && !(i + 3 < shown.size() && shown[i + 1] == 'x' &&
                        std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
                        std::isxdigit(static_cast<unsigned char>(shown[i + 3]))))
      std::abort();
  }

  const auto key = asset_pack::asset_key(names);
  const std::string stored = "/" + std::string(text);
  if (key && *key != stored) std::abort();

  const auto layout = asset_pack::build_perfect_hash({stored});
  if (!layout) std::abort();
  static const std::vector<std::uint8_t> stream = brotli("x");
  const AssetEntry entry{stored, stream};
  const EmbeddedAssets table{{layout->pairs, std::span(&entry, 1), layout->key}, {}, {}};
  // The table holds no "/index.html", so only the stored name itself can answer.
  const bool reached = resolve_asset(table, percent_encode_all_but_slash(text), std::nullopt).has_value();

  bool dot_dot = false;
  for (const std::string& name : names) dot_dot = dot_dot || name == "..";
  if (key && !reached) std::abort();
  // ".." is a key the lookup keeps, but no file can be named so.
  if (!key && reached && !dot_dot) std::abort();
  return 0;
}
