// Minisign signatures, two ways.
//
// Plain input is parsed as every kind of file the updater reads (key and signature, as text and
// as Base64) and checked against the key and package that the corpus's real minisign signatures
// were made with, so that mutations start from signatures that verify.
//
// Input that begins with the byte 0x01 describes a signature to make instead: a flag byte, then
// the untrusted comment, the trusted comment and a version, each ending with a line feed, and the
// package bytes. The target signs them as minisign does (Ed25519 over the package or its
// BLAKE2b-512 hash, and over signature and trusted comment), writes the signature file, can flip
// one byte of it, and runs the parser, the verification and the release signature rule on the
// result. That reaches the trusted comment and its version field however unusual they are,
// which random bytes never could past the signatures.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "minisign.h"
#include "release.h"

namespace {

using namespace wemlo::desktop;

// The key and package of the corpus's signatures (made with `minisign -S`).
constexpr std::string_view kCorpusKey = "RWTQ8X/qT8GvzhVUsCvDBwsn35FrucHzxgNn5mWTT+0WxNc0dHfTKVoP";
constexpr std::string_view kCorpusPackage = "MZ wemlo fuzz package\n";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64(std::span<const std::uint8_t> data) {
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

void plain(std::string_view text) {
  static const MinisignPublicKey corpus_key = [] {
    auto key = parse_minisign_public_key_base64(
        base64(bytes_of("untrusted comment: corpus key\n" + std::string(kCorpusKey) + "\n")));
    if (!key) std::abort();
    return *key;
  }();
  const auto key = parse_minisign_public_key_file(text);
  const auto sig = parse_minisign_signature_file(text);
  (void)parse_minisign_public_key_base64(text);
  const auto sig64 = parse_minisign_signature_base64(text);
  if (key && sig) std::abort();  // a file cannot be both
  for (const auto* parsed : {&sig, &sig64}) {
    if (!*parsed) continue;
    (void)minisign_verify(corpus_key, **parsed, bytes_of(text));
    if (minisign_verify(corpus_key, **parsed, bytes_of(kCorpusPackage))) {
      const std::string file_base64 = parsed == &sig ? base64(bytes_of(text)) : std::string(text);
      (void)signature_rule_holds(corpus_key, file_base64, "1.2.3", bytes_of(kCorpusPackage));
    }
  }
}

struct Signer {
  MinisignPublicKey public_key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
};

Signer make_signer(std::uint8_t seed_byte) {
  Signer signer;
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(signer.public_key.key.data(), signer.secret.data(), seed.data());
  signer.public_key.key_id.fill(seed_byte);
  return signer;
}

std::string_view take_line(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  const std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

void made(std::string_view rest) {
  if (rest.empty()) return;
  const std::uint8_t flags = static_cast<std::uint8_t>(rest[0]);
  rest.remove_prefix(1);
  const bool prehashed = flags & 1, crlf = flags & 2, other_signer = flags & 4, flip = flags & 8;
  std::uint16_t flip_at = 0;
  std::uint8_t flip_with = 0;
  if (flip) {
    if (rest.size() < 3) return;
    flip_at = static_cast<std::uint8_t>(rest[rest.size() - 3]) |
              (static_cast<std::uint8_t>(rest[rest.size() - 2]) << 8);
    flip_with = static_cast<std::uint8_t>(rest.back());
    rest.remove_suffix(3);
  }
  const std::string_view untrusted = take_line(rest);
  const std::string_view trusted = take_line(rest);
  const std::string_view version = take_line(rest);
  const std::span<const std::uint8_t> package = bytes_of(rest);

  static const Signer trusted_signer = make_signer(7);
  static const Signer other = make_signer(9);
  const Signer& signer = other_signer ? other : trusted_signer;

  // The signature line: algorithm, key id, signature of the package or of its hash.
  std::array<std::uint8_t, 74> line{};
  std::memcpy(line.data(), prehashed ? "ED" : "Ed", 2);
  std::memcpy(line.data() + 2, signer.public_key.key_id.data(), 8);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
  const std::span<const std::uint8_t> message = prehashed ? std::span<const std::uint8_t>(digest) : package;
  crypto_sign_detached(line.data() + 10, nullptr, message.data(), message.size(), signer.secret.data());
  std::string global_message(reinterpret_cast<const char*>(line.data() + 10), 64);
  global_message += trusted;
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, bytes_of(global_message).data(), global_message.size(),
                       signer.secret.data());

  const std::string eol = crlf ? "\r\n" : "\n";
  std::string file = "untrusted comment: " + std::string(untrusted) + eol + base64(line) + eol +
                     "trusted comment: " + std::string(trusted) + eol + base64(global) + eol;
  if (flip && !file.empty()) file[flip_at % file.size()] ^= static_cast<char>(flip_with);
  const bool intact = !flip || flip_with == 0;

  const auto sig = parse_minisign_signature_file(file);
  const bool verified = sig && minisign_verify(trusted_signer.public_key, *sig, package);
  const bool rule = signature_rule_holds(trusted_signer.public_key, base64(bytes_of(file)), version, package);

  // A line end inside the trusted comment's line changes what the parser reads as the comment.
  const bool comment_survives = crlf || !trusted.ends_with('\r');
  if (intact && comment_survives) {
    if (!sig || sig->trusted_comment != trusted || sig->prehashed != prehashed) std::abort();
    if (verified == other_signer) std::abort();
  }
  // Whatever was flipped, a signature that verifies carries the comment that was signed.
  if (verified && (sig->trusted_comment != trusted || other_signer)) std::abort();
  if (rule && !verified) std::abort();
  if (rule && sig->trusted_comment.find("version:") == std::string::npos) std::abort();
  // A comment that is exactly the version asked for is accepted.
  if (intact && comment_survives && !other_signer && !version.empty() &&
      version.find('\t') == std::string_view::npos &&
      trusted == "version:" + std::string(version) && !rule)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == '\x01') made(text.substr(1));
  else plain(text);
  return 0;
}
