#pragma once
// The embedded asset table: every web file a program shows, compiled into the executable as one
// Brotli stream per distinct content, reached through a minimal perfect hash. The table is
// constant data of the executable; the functions below keep no state, so any thread may call
// them at any time.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace deskview {

// A content-security-policy hash source: "'sha256-" + 44 base64 characters + "'".
struct CspSourceHash {
  enum class Kind { script, style } kind;
  std::string_view text;
};

// One file of the table. `path` has a leading "/" and is stored as on disk ("[" stays "[");
// `stream` is one complete Brotli stream that decodes to the file's bytes. Files with identical
// contents share one stream. `decoded_size` is what the build found the stream to decode to: the
// decoder takes it as a hint for its output buffer only (0: not known), so a wrong one costs time,
// never bytes.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> stream;
  std::size_t decoded_size = 0;
};

// One page's inline-script hashes, for pages served under a content security policy.
struct PageCspEntry {
  std::string_view path;
  std::span<const CspSourceHash> hashes;
};

struct DisplacementPair {
  std::uint32_t d1;
  std::uint32_t d2;
};

// A minimal perfect hash over `entries`: ceil(N / 5) displacement pairs and the SipHash key k1
// (k0 is always 0) for which every stored path lands in its own slot.
template <class Entry>
struct PerfectHashMap {
  std::span<const DisplacementPair> pairs;
  std::span<const Entry> entries;
  std::uint64_t key = 0;
};

struct EmbeddedAssets {
  PerfectHashMap<AssetEntry> files;
  std::span<const CspSourceHash> global_hashes;  // one per script file of the table
  PerfectHashMap<PageCspEntry> page_hashes;      // empty unless built for a policy
};

struct ResolvedAsset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
  std::optional<std::string> csp;  // Content-Security-Policy header value, only under a policy
};

// The decoded bytes of the entry whose path equals `path` byte for byte, or nothing (also when
// its stream does not decode). Every call decodes into a new buffer that the caller owns.
std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssets& assets,
                                                      std::string_view path);

// Every entry in table order, streams still compressed.
std::span<const AssetEntry> list_assets(const EmbeddedAssets& assets);

// The global hashes in stored order, then those stored for exactly `page_path`, if any.
std::vector<CspSourceHash> page_csp_hashes(const EmbeddedAssets& assets,
                                           std::string_view page_path);

// Placeholders a page may carry (e.g. nonce="__DESKVIEW_SCRIPT_NONCE__") when served under a
// policy: each occurrence is replaced by its own fresh nonce, which the header then admits.
inline constexpr std::string_view kScriptNonceToken = "__DESKVIEW_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNonceToken = "__DESKVIEW_STYLE_NONCE__";

// The lookup both the local app origin and a program's handler of its bundled files use: tries
// the request path, then with ".html", then with "/index.html", then "/index.html" itself.
// `csp_policy` is the program's configured policy; when present and the found key is a ".html"
// page, the answer carries the page's header value with its hashes added.
std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssets& assets, std::string_view path,
                                           const std::optional<std::string>& csp_policy);

// The MIME type of a file: its content signature first (never for ".svg" paths), then the
// extension of `request_path`.
std::string_view mime_type_for(std::span<const std::uint8_t> bytes, std::string_view request_path);

struct SipHash128 {
  std::uint64_t first;
  std::uint64_t second;
};

// SipHash-1-3 with its 128-bit output, over `data` exactly (no length prefix, nothing appended).
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The slot a key takes in a map of `entry_count` entries with `pairs`; shared by the lookup and
// the build so that both sides agree by construction. `pairs` must not be empty.
std::uint32_t perfect_hash_slot(std::span<const DisplacementPair> pairs, std::uint64_t key,
                                std::size_t entry_count, std::string_view path);

}  // namespace deskview
