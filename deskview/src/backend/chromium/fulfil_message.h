#pragma once
// The protocol command that answers an intercepted request from memory, written straight into the
// bytes that go down the pipe.
//
// An answer from bundled files can be megabytes. Built as a JSON value, it would be copied, base64-encoded
// and scanned several times over here, and parsed and decoded again by the engine. The command's
// shape is fixed, so it is written in one pass in the pipe's binary form, the body as its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deskview/webview.h"

namespace deskview::chromium {

// The Fetch.fulfillRequest command after its id, as CdpConnection::send_prebuilt takes it: method,
// session, request id, status, reason (when there is one), the header lines as name/value pairs
// (lines without a name are left out) and the body.
std::string fulfil_request_message(std::string_view session, std::string_view request_id,
                                   const WebResourceResponse& response);

}  // namespace deskview::chromium
