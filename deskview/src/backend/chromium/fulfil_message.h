#pragma once
// The protocol command that answers an intercepted request from memory, written straight into the
// bytes that go down the pipe.
//
// An answer from bundled files can be megabytes. Built as a JSON value, it would be copied, base64-encoded
// and scanned several times over here, and parsed and decoded again by the engine. The command's
// shape is fixed, so it is written in one pass in the pipe's binary form, the body as its bytes,
// and the body is written to the pipe from the buffer it was decoded into.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deskview/webview.h"

namespace deskview::chromium {

// A command written in the binary form after its id, in three parts that go down the pipe one
// after the other: the bytes before a large binary field's bytes, that field's bytes (moved in,
// never copied), and the bytes after it. The envelopes in `head` already count all three.
struct PrebuiltCommand {
  std::string head;
  std::vector<std::uint8_t> body;
  std::string tail;
};

// The Fetch.fulfillRequest command after its id, as CdpConnection::send_prebuilt takes it: method,
// session, request id, status, reason (when there is one), the header lines as name/value pairs
// (lines without a name are left out) and the body, which is taken out of `response`.
PrebuiltCommand fulfil_request_command(std::string_view session, std::string_view request_id,
                                       WebResourceResponse&& response);

}  // namespace deskview::chromium
