// The DevTools pipe as the engine writes it: whatever bytes arrive, in whatever pieces, the
// stream hands over the same messages, each an answer or an event of the right shape, and never
// throws. Input whose first byte has its high bit set is a JSON text instead, written to the pipe
// in the binary form as the engine would write that value, so that the shapes of messages are
// reached without first finding the binary form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp_cbor.h"
#include "cdp_connection.h"

namespace {

using namespace deskview::chromium;

struct Read {
  std::vector<EngineMessage> messages;
  bool in_step = true;
};

Read read_in_pieces(std::string_view bytes, std::size_t step) {
  Read read;
  EngineStream stream;
  auto take = [&](EngineMessage message) { read.messages.push_back(std::move(message)); };
  for (std::size_t at = 0; at < bytes.size() && read.in_step; at += step)
    read.in_step = stream.feed(bytes.substr(at, step), take);
  return read;
}

// Values compare in the binary form: a NaN the engine sent is the same NaN there, though no double
// equals it.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  return nlohmann::json::to_cbor(a) == nlohmann::json::to_cbor(b);
}

bool same(const EngineMessage& a, const EngineMessage& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<EngineAnswer>(&a)) {
    const auto& y = std::get<EngineAnswer>(b);
    if (x->id != y.id || x->answer.has_value() != y.answer.has_value()) return false;
    return x->answer ? same_value(*x->answer, *y.answer) : x->answer.error().message == y.answer.error().message;
  }
  const auto& x = std::get<EngineEvent>(a);
  const auto& y = std::get<EngineEvent>(b);
  return x.method == y.method && same_value(x.params, y.params) && x.session == y.session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    const auto value = nlohmann::json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return 0;
    std::string written;
    const auto opened = cbor::open_envelope(written);
    cbor::append_value(written, value);
    // An object is an envelope of its own already; any other value is enveloped here.
    if (value.is_object()) written.erase(opened, cbor::kEnvelopeHeader);
    else cbor::close_envelope(written, opened);
    bytes = std::move(written);
  }

  const std::size_t step = 1 + data[0] % 61;
  const Read whole = read_in_pieces(bytes, bytes.size() + 1);
  const Read pieces = read_in_pieces(bytes, step);
  if (whole.in_step != pieces.in_step || whole.messages.size() != pieces.messages.size()) std::abort();
  for (std::size_t i = 0; i < whole.messages.size(); ++i)
    if (!same(whole.messages[i], pieces.messages[i])) std::abort();

  for (const EngineMessage& message : whole.messages) {
    if (const auto* event = std::get_if<EngineEvent>(&message)) {
      if (!event->params.is_object()) std::abort();
      // What the handlers get is written out (traces, page answers) without throwing.
      (void)event->params.dump();
      // An event written back in the binary form reads as the same event.
      nlohmann::json again = {{"method", event->method}, {"params", event->params}};
      if (!event->session.empty()) again["sessionId"] = event->session;
      std::string written;
      cbor::append_value(written, again);
      const Read reread = read_in_pieces(written, written.size());
      if (!reread.in_step || reread.messages.size() != 1) std::abort();
      const auto* back = std::get_if<EngineEvent>(&reread.messages[0]);
      if (!back || back->method != event->method || back->session != event->session) std::abort();
    } else {
      const auto& answer = std::get<EngineAnswer>(message);
      if (answer.answer && !answer.answer->is_object()) std::abort();
    }
  }
  return 0;
}
