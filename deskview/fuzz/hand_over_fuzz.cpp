// The single-instance hand-over message as the running instance reads it from a later launch:
// whatever arrives, in whatever pieces, the reader holds no more than a message's worth, answers
// the same in every split, and what the encoder makes of a decoded message reads back unchanged.
// Input whose first byte has its high bit set is a hand-over to send instead (the working folder,
// then each argument, after a zero byte each): the encoder keeps it whole when it fits, leaves out
// all arguments (then the folder) when it does not, and never writes more than a message's worth.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deskview/utf8.h"
#include "hand_over_message.h"

using deskview::os::HandOver;
using deskview::os::HandOverReader;

namespace {

std::optional<HandOver> read_split(std::string_view bytes, std::size_t step, std::size_t& used) {
  HandOverReader reader;
  used = 0;
  while (used < bytes.size() && !reader.result()) {
    const std::size_t taken = reader.feed(bytes.substr(used, step));
    if (taken == 0 || taken > step) std::abort();
    used += taken;
  }
  return reader.result();
}

void send(std::string_view rest) {
  deskview::os::HandOver sent;
  bool first = true;
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t zero = std::min(rest.find('\0', start), rest.size());
    if (first) sent.working_dir = std::string(rest.substr(start, zero - start));
    else sent.args.emplace_back(rest.substr(start, zero - start));
    first = false;
    start = zero + 1;
  }
  const std::string message = deskview::os::encode_hand_over(sent);
  if (message.size() > deskview::os::kHandOverMaxMessage) std::abort();
  std::size_t used = 0;
  const auto read = read_split(message, message.size(), used);
  if (!read || used != message.size()) std::abort();
  // Only UTF-8 texts are carried byte for byte (others with replacement characters).
  bool utf8 = deskview::is_valid_utf8(sent.working_dir);
  for (const std::string& arg : sent.args) utf8 = utf8 && deskview::is_valid_utf8(arg);
  if (!read->args.empty() && read->args.size() != sent.args.size()) std::abort();
  if (read->working_dir.empty() != sent.working_dir.empty() && !read->args.empty()) std::abort();
  if (!utf8) return;
  if (!read->args.empty() && read->args != sent.args) std::abort();
  if (!read->working_dir.empty() && read->working_dir != sent.working_dir) std::abort();
  // What fits whole is sent whole: arguments are left out only when the bytes could not fit.
  if (read->args.empty() && !sent.args.empty() && rest.size() < deskview::os::kHandOverMaxMessage / 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    send(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  // The first byte picks how the stream is split; the rest is the stream.
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::size_t whole_used = 0, split_used = 0;
  const auto whole = read_split(bytes, bytes.size() + 1, whole_used);
  const auto split = read_split(bytes, step, split_used);
  if (whole != split || whole_used != split_used) std::abort();
  if (whole_used > deskview::os::kHandOverMaxMessage) std::abort();
  if (!whole) return 0;

  // Decoded texts are UTF-8 (the JSON reader checks), so the encoder keeps them byte for byte
  // unless it has to leave the arguments out.
  const std::string again = deskview::os::encode_hand_over(*whole);
  if (again.size() > deskview::os::kHandOverMaxMessage) std::abort();
  std::size_t again_used = 0;
  const auto reread = read_split(again, again.size(), again_used);
  if (!reread || again_used != again.size()) std::abort();
  if (reread->args != whole->args && !reread->args.empty()) std::abort();
  if (reread->args == whole->args && reread->working_dir != whole->working_dir) std::abort();
  return 0;
}
