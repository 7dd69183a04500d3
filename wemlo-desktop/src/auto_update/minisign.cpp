/*
 * Parses minisign key and signature files and verifies signatures with libsodium. lines_of splits
 * the text into lines, and decode_base64 decodes each Base64 line. Fixed offsets then pull out the
 * algorithm, key id and key or signature. The Base64 forms decode the whole file first and reuse
 * the text parsers. minisign_verify checks the key id, then the signature over the data or its
 * digest, then the global signature.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace wemlo::desktop {
namespace {

// Only the start of a comment line is checked; the untrusted comment's text is never kept.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init runs once and its result is cached. Every function here that calls libsodium checks
// this first.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits into lines at LF, dropping one CR before each LF. Trailing empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Blank lines in the middle are kept, so they change the line count. "a\r\nb\n\n" gives "a", "b"
  // and "", and the trailing "" is then dropped.
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // Each 4 characters give at most 3 bytes, and padding lowers len. A 74-byte signature line is
  // 100 characters: the buffer holds 75 bytes and len comes out 74.
  if (!sodium_ready() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) return std::nullopt;
  auto raw = decode_base64(lines[1]);
  // 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte Ed25519 key. Only "Ed" is
  // accepted.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix))
    return std::nullopt;
  auto raw = decode_base64(lines[1]);
  // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74) return std::nullopt;
  MinisignSignature sig;
  auto alg = raw->substr(0, 2);
  if (alg == "ED") sig.prehashed = true;
  else if (alg != "Ed") return std::nullopt;
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // The comment is everything after the prefix, and any CR before the LF is already removed.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::nullopt;
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::optional<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return std::nullopt;
  return parse_minisign_public_key_file(*text);
}

std::optional<MinisignSignature> parse_minisign_signature_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return std::nullopt;
  return parse_minisign_signature_file(*text);
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                     std::span<const std::uint8_t> data) {
  // If the key ids differ, false is returned before any signature is checked.
  if (!sodium_ready() || sig.key_id != key.key_id) return false;
  if (sig.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so the signed message is the BLAKE2b-512 digest.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0)
      return false;
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0)
      return false;
  } else if (crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(),
                                         key.key.data()) != 0) {
    return false;
  }
  // The trusted comment is only trusted through the global signature over signature + comment.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                     global_message.size(), key.key.data()) == 0;
}

}  // namespace wemlo::desktop
