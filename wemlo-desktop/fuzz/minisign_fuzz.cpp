// Minisign key and signature files, as text and as Base64, and verification with what parsed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wemlo::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = parse_minisign_public_key_file(text);
  auto sig = parse_minisign_signature_file(text);
  (void)parse_minisign_public_key_base64(text);
  auto sig64 = parse_minisign_signature_base64(text);
  if (key && sig) std::abort();  // a file cannot be both
  MinisignPublicKey fixed;
  if (sig) (void)minisign_verify(fixed, *sig, std::span(data, size));
  if (sig64) {
    fixed.key_id = sig64->key_id;
    (void)minisign_verify(fixed, *sig64, std::span(data, size));
  }
  return 0;
}
