// Prints every entry of a generated asset table: path, stored size, decoded size, MIME type.
#include <cstdio>

#include DESKVIEW_ASSET_TABLE_HEADER

int main() {
  const deskview::EmbeddedAssets& assets = DESKVIEW_ASSET_TABLE_FUNCTION();
  std::size_t stored = 0, decoded = 0, count = 0;
  std::printf("%-60s %10s %10s  %s\n", "path", "stored", "decoded", "type");
  // A stream that fails to decode prints "corrupt" and "-" for its decoded size and type; it still
  // adds to the entry count and the stored bytes, but nothing to the decoded total.
  for (const deskview::AssetEntry& entry : deskview::list_assets(assets)) {
    const auto bytes = deskview::lookup_asset(assets, entry.path);
    // Keys begin with "/", so dropping the first character gives the folder-relative path that
    // mime_type_for is given.
    const std::string_view request = entry.path.substr(1);
    // Paths and MIME types are string_views, so they are printed with an explicit length rather
    // than up to a NUL; the "-" for a corrupt entry gets length 1.
    std::printf("%-60.*s %10zu %10s  %.*s\n", static_cast<int>(entry.path.size()), entry.path.data(),
                entry.stream.size(), bytes ? std::to_string(bytes->size()).c_str() : "corrupt",
                static_cast<int>(bytes ? deskview::mime_type_for(*bytes, request).size() : 1),
                bytes ? deskview::mime_type_for(*bytes, request).data() : "-");
    ++count;
    stored += entry.stream.size();
    if (bytes) decoded += bytes->size();
  }
  std::printf("%zu entries, %zu bytes stored, %zu bytes decoded\n", count, stored, decoded);
  return 0;
}
