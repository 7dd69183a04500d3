// The Chromium backend's handlers of engine events, the page bindings' payloads among them, with
// one window open: nothing the engine sends makes a handler throw (which would end the program
// from the reader thread), whatever members are missing or of another type.
//
// Input whose first byte has its high bit set is a binding's payload as a page sends it (bits 0-1
// pick the binding, bit 2 the calling document: the top one or one the backend does not know);
// any other input is a JSON event {"method", "params", "sessionId"} after that byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deskview/utf8.h"
#include "engine_events_fixture.h"
#include "page_scripts.h"

using deskview::chromium::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  deskview::chromium::testing::EventsFixture fixture;
  if (data[0] & 0x80) {
    // The pipe's reader passes on UTF-8 texts only.
    if (!deskview::is_valid_utf8(rest)) return 0;
    static const char* const kNames[] = {deskview::chromium::kInvokeBinding, deskview::chromium::kOpenBinding,
                                         deskview::chromium::kWindowBinding, "__other"};
    const json params = {{"name", kNames[data[0] & 3]},
                         {"executionContextId", data[0] & 4 ? 2 : 1},
                         {"payload", std::string(rest)}};
    fixture.deliver("Runtime.bindingCalled", params, "S1");
    return 0;
  }
  const json event = json::parse(rest, nullptr, false);
  if (!event.is_object()) return 0;
  const auto method = event.find("method");
  const auto params = event.find("params");
  if (method == event.end() || !method->is_string() || params == event.end() || !params->is_object()) return 0;
  fixture.deliver(method->get<std::string>(), *params, deskview::chromium::text_member(event, "sessionId"));
  return 0;
}
