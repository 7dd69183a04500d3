/*
 * Builds the CBOR command that answers an intercepted request so that the response body is never
 * copied or encoded. `command_head` writes every field up to the body's byte-string head and gives
 * the parameters' envelope a length that already counts the body and what follows it. The body
 * vector is then moved in as it stands, and `command_tail` closes the two maps. The three parts
 * are only valid when sent in order: head, body, tail.
 */
#include "fulfil_message.h"

#include "cdp_cbor.h"
#include "deskview/base64.h"

namespace deskview::chromium {

namespace {

// Everything up to the body's byte-string head; the envelope of the parameters counts `body` bytes
// and the two closing bytes that follow it.
std::string command_head(std::string_view session, std::string_view request_id, const WebResourceResponse& response,
                         std::size_t body) {
  std::string out;
  out.reserve(response.headers.size() * 2 + session.size() + request_id.size() + 256);
  cbor::append_text(out, "method");
  cbor::append_text(out, "Fetch.fulfillRequest");
  cbor::append_text(out, "sessionId");
  cbor::append_text(out, session);
  cbor::append_text(out, "params");
  const auto params = cbor::open_envelope(out);
  cbor::open_map(out);
  cbor::append_text(out, "requestId");
  cbor::append_text(out, request_id);
  cbor::append_text(out, "responseCode");
  cbor::append_int(out, response.status);
  if (!response.reason.empty()) {
    cbor::append_text(out, "responsePhrase");
    cbor::append_text(out, response.reason);
  }
  cbor::append_text(out, "responseHeaders");
  cbor::open_array(out);
  std::string_view block = response.headers;
  // Splits the header block on CRLF. The last line needs no CRLF of its own: `find` returns npos,
  // so `substr(0, npos)` takes the rest. For example, "Content-Type: text/html\r\nX:1" gives the
  // pairs Content-Type/text/html and X/1.
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    const std::size_t colon = line.find(':');
    // A line with no colon, or one that starts with a colon (such as an empty line), has no name
    // and is dropped.
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    const auto entry = cbor::open_envelope(out);
    cbor::open_map(out);
    cbor::append_text(out, "name");
    cbor::append_text(out, line.substr(0, colon));
    cbor::append_text(out, "value");
    cbor::append_text(out, value);
    cbor::close_container(out);
    cbor::close_envelope(out, entry);
  }
  cbor::close_container(out);
  cbor::append_text(out, "body");
  cbor::append_binary_head(out, body);
  cbor::close_envelope(out, params, body + 1);  // the body, then the end of the parameters' map
  return out;
}

// The parameters' map ends inside its envelope; then the command's map ends.
std::string command_tail() {
  std::string out;
  cbor::close_container(out);
  cbor::close_container(out);
  return out;
}

}  // namespace

PrebuiltCommand fulfil_request_command(std::string_view session, std::string_view request_id,
                                       WebResourceResponse&& response) {
  PrebuiltCommand command;
  // The body's size is read before the next line moves the body out, because afterwards it would
  // be gone.
  command.head = command_head(session, request_id, response, response.body.size());
  command.body = std::move(response.body);
  command.tail = command_tail();
  return command;
}

}  // namespace deskview::chromium
