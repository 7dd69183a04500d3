/*
 * Gives each page call exactly one answer however many Responder copies exist, and reads typed
 * values out of a request's args object.
 */
#include "deskview/invoke.h"

#include <atomic>

#include "texts.h"

namespace deskview {

// Held by every copy of one Responder. The exchange lets only the first resolve or reject through,
// from any thread, and clearing reply then drops whatever it captured.
struct Responder::Shared {
  Reply reply;
  std::atomic<bool> answered{false};
  void answer(bool ok, nlohmann::json value) {
    if (answered.exchange(true)) return;
    if (reply) reply(ok, std::move(value));
    reply = nullptr;
  }
  // A call whose every responder is gone without an answer would leave the page waiting for ever.
  ~Shared() {
    if (!answered.load() && reply) reply(false, "the command ended without an answer");
  }
};

Responder::Responder(Reply reply) : shared_(std::make_shared<Shared>()) { shared_->reply = std::move(reply); }

void Responder::resolve(nlohmann::json value) const { shared_->answer(true, std::move(value)); }

void Responder::reject(std::string error_text) const { shared_->answer(false, nlohmann::json(std::move(error_text))); }
// An Error is sent as its display text.
void Responder::reject(const Error& error) const { reject(error.display()); }

bool Responder::answered() const { return shared_->answered.load(); }

namespace {

// Returns null both when args is not an object and when the key is absent, so both cases report a
// missing argument.
const nlohmann::json* find_key(const InvokeRequest& request, const char* key) {
  if (!request.args.is_object()) return nullptr;
  auto it = request.args.find(key);
  return it == request.args.end() ? nullptr : &*it;
}

}  // namespace

template <>
Result<std::string> arg<std::string>(const InvokeRequest& request, const char* key) {
  const auto* value = find_key(request, key);
  if (!value) return make_error(texts::missing_argument(request.command, key));
  if (!value->is_string()) return make_error(texts::mistyped_argument(request.command, key, "a string"));
  return value->get<std::string>();
}

template <>
Result<bool> arg<bool>(const InvokeRequest& request, const char* key) {
  const auto* value = find_key(request, key);
  if (!value) return make_error(texts::missing_argument(request.command, key));
  if (!value->is_boolean()) return make_error(texts::mistyped_argument(request.command, key, "a boolean"));
  return value->get<bool>();
}

}  // namespace deskview
