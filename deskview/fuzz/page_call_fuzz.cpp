// Page calls: any text decodes to a call or to an error without crashing, within the size and
// nesting bounds, and a decoded call written out again decodes to the same call.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deskview/page_call.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto call = deskview::decode_page_call(text);
  if (!call) {
    if (call.error().text.empty()) std::abort();
    return 0;
  }
  if (size > deskview::kMaxPageCallBytes || call->id < 0) std::abort();
  const nlohmann::json record = {{"id", call->id}, {"command", call->command}, {"args", call->args}};
  const auto again = deskview::decode_page_call(record.dump());
  if (!again || again->id != call->id || again->command != call->command || again->args != call->args) std::abort();
  return 0;
}
