// URLs: parsing never fails on its own output, and serialising is stable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update_client.h"
#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wemlo::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = parse_url(text);
  (void)is_local_socks_proxy(text);
  if (!url) return 0;
  (void)is_update_package_url(*url);
  auto again = parse_url(url->href());
  if (!again || again->href() != url->href()) std::abort();
  return 0;
}
