// URLs: parsing never fails on its own output, serialising is stable, and the parts agree with
// each other. Patterns built from the same text must not trip over any URL either.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deskview/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = deskview::parse_url(text);
  if (const auto pattern = deskview::UrlPattern::parse(text); pattern && url) (void)pattern->matches(*url);
  if (!url) return 0;
  const auto href = url->serialize();
  const auto again = deskview::parse_url(href);
  if (!again || again->serialize() != href || again->host_kind != url->host_kind) std::abort();
  if (url->host.has_value() != (url->host_kind != deskview::Url::HostKind::none)) std::abort();
  if (!url->has_opaque_path) {
    std::string joined;
    for (const auto& segment : url->path_segments()) joined += "/" + segment;
    if (joined != url->path) std::abort();
  }
  return 0;
}
