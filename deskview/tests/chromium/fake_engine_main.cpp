// An engine that speaks the DevTools pipe in its binary form and nothing else: it reads commands
// on fd 3 and writes to fd 4 what the test asks for, so that the connection meets messages no real
// engine sends.
//
//   Fake.send   {"messages": [...]}: each string goes out as the bytes its hex digits spell, any
//               other value as a message of its own; then the command is answered.
//   Fake.answer {"answer": {...}}:   the object goes out as the command's answer, with its id.
// Any other command is answered with an empty result.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp_cbor.h"

namespace {

using json = nlohmann::json;
namespace cbor = deskview::chromium::cbor;

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(4, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An object is enveloped by its own writing; any other value is put in an envelope here.
std::string message_of(const json& value) {
  std::string out;
  if (value.is_object()) {
    cbor::append_value(out, value);
    return out;
  }
  const auto opened = cbor::open_envelope(out);
  cbor::append_value(out, value);
  cbor::close_envelope(out, opened);
  return out;
}

std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

void serve(const json& command) {
  const long id = command.value("id", 0L);
  const std::string method = command.value("method", std::string());
  const json params = command.value("params", json::object());
  json answer = {{"result", json::object()}};
  if (method == "Fake.send") {
    for (const json& item : params.value("messages", json::array()))
      write_all(item.is_string() ? bytes_of_hex(item.get<std::string>()) : message_of(item));
  } else if (method == "Fake.answer") {
    answer = params.value("answer", json::object());
  } else if (method == "Browser.close") {
    std::exit(0);
  }
  answer["id"] = id;
  write_all(message_of(answer));
}

}  // namespace

int main() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(3, chunk, sizeof chunk);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const auto length = cbor::message_length(buffer);
      if (!length) return 1;
      if (*length == 0) break;
      const auto command = cbor::decode(std::string_view(buffer).substr(0, *length));
      buffer.erase(0, *length);
      if (command && command->is_object()) serve(*command);
    }
  }
}
