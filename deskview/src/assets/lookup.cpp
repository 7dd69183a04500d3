// Perfect-hash lookup and streaming Brotli decoding of the embedded asset table.
#include <memory>

#include <brotli/decode.h>

#include "deskview/assets.h"

namespace deskview {
namespace {

constexpr std::size_t kPiece = 4096;

template <class Entry>
const Entry* find_entry(const PerfectHashMap<Entry>& map, std::string_view path) {
  if (map.pairs.empty() || map.entries.empty()) return nullptr;
  const std::uint32_t slot = perfect_hash_slot(map.pairs, map.key, map.entries.size(), path);
  const Entry& entry = map.entries[slot];
  // No probing: a stored path owns its slot, so anything else there means absent.
  if (entry.path.size() != path.size() || entry.path != path) return nullptr;
  return &entry;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::uint8_t piece[kPiece];
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min(kPiece, stream.size() - consumed);
    const std::uint8_t* next_in = stream.data() + consumed;
    std::size_t avail_in = chunk;
    BrotliDecoderResult result;
    do {
      std::uint8_t* next_out = piece;
      std::size_t avail_out = kPiece;
      result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.insert(out.end(), piece, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    consumed += chunk - avail_in;

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored data is not what the build wrote.
        if (consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::nullopt;  // truncated stream
        break;
      default:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssets& assets,
                                                      std::string_view path) {
  const AssetEntry* entry = find_entry(assets.files, path);
  if (entry == nullptr) return std::nullopt;
  return decode_stream(entry->stream);
}

std::span<const AssetEntry> list_assets(const EmbeddedAssets& assets) {
  return assets.files.entries;
}

std::vector<CspSourceHash> page_csp_hashes(const EmbeddedAssets& assets,
                                           std::string_view page_path) {
  std::vector<CspSourceHash> hashes(assets.global_hashes.begin(), assets.global_hashes.end());
  if (const PageCspEntry* page = find_entry(assets.page_hashes, page_path)) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

}  // namespace deskview
