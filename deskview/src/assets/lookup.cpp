// Perfect-hash lookup and streaming Brotli decoding of the embedded asset table.
#include <algorithm>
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

// The decoder is fed 4,096 bytes of input at a time and drained 4,096 bytes at a time, straight
// into the buffer that becomes the answer. That buffer is reserved at once for what the stream
// decodes to (the build's size hint; the stream's own length when no hint is known) and one byte
// more, so that a right hint leaves room for the decoder to see the stream's end and the buffer is
// never moved; a stream longer than the hint doubles it, so even then each byte moves only a
// bounded number of times.
std::optional<std::vector<std::uint8_t>> decode_stream(std::span<const std::uint8_t> stream,
                                                       std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(std::max(size_hint, stream.size()) + 1);
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t chunk = std::min(kPiece, stream.size() - consumed);
    const std::uint8_t* next_in = stream.data() + consumed;
    std::size_t avail_in = chunk;
    BrotliDecoderResult result;
    do {
      if (out.size() == out.capacity()) out.reserve(std::max(out.capacity() * 2, kPiece));
      const std::size_t filled = out.size();
      // Growing within the capacity only marks the piece as used (a few kilobytes, in cache).
      out.resize(filled + std::min(kPiece, out.capacity() - filled));
      std::uint8_t* next_out = out.data() + filled;
      std::size_t avail_out = out.size() - filled;
      result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.resize(out.size() - avail_out);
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
  return decode_stream(entry->stream, entry->decoded_size);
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
