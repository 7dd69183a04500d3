// resolve_asset on arbitrary request paths against a small table served under a policy: every
// request is answered (the table has "/index.html"), with the bytes of one of its files, and a
// request means the same whether its bytes come as they are or percent-encoded.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/assets.h"
#include "fuzz_assets_policy.h"
#include "percent_encode.h"

namespace {

const std::optional<std::string> kPolicy = "default-src 'self'; img-src data:";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace deskview;
  const EmbeddedAssets& table = fuzz::policy_assets();
  static const std::set<std::vector<std::uint8_t>> contents = [&] {
    std::set<std::vector<std::uint8_t>> all;
    for (const AssetEntry& entry : list_assets(table)) all.insert(*lookup_asset(table, entry.path));
    return all;
  }();

  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto answer = resolve_asset(table, path, kPolicy);
  if (!answer || answer->mime_type.empty()) std::abort();
  // Pages with nonce tokens change on every answer; all others are a file's bytes.
  const bool nonces = answer->csp && answer->csp->find("'nonce-") != std::string::npos;
  if (!nonces && !contents.contains(answer->bytes)) std::abort();
  if (answer->csp && (answer->csp->find('\n') != std::string::npos ||
                      answer->csp->find("script-src") == std::string::npos))
    std::abort();

  // Decoding happens once, so only a path without "%" means the same when encoded.
  if (path.find('%') == std::string_view::npos) {
    const auto encoded = resolve_asset(table, percent_encode_all_but_slash(path), kPolicy);
    if (!encoded || encoded->mime_type != answer->mime_type || encoded->csp.has_value() != answer->csp.has_value())
      std::abort();
    if (!nonces && encoded->bytes != answer->bytes) std::abort();
  }
  return 0;
}
