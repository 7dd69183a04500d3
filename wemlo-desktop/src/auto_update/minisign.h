// Minisign public keys and signatures: our own parsing of the two file formats, Ed25519 and
// BLAKE2b-512 from libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wemlo::desktop {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signed message is BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Parses the text of a public-key file: an untrusted-comment line and the Base64 key line.
std::optional<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text);
// Parses the text of a signature file: untrusted comment, signature line, trusted comment, global
// signature line. Lines end with LF or CR LF; nothing but line ends may follow the fourth line.
std::optional<MinisignSignature> parse_minisign_signature_file(std::string_view text);

// The same, given the standard Base64 (with padding) of the whole file, as the updater's settings
// and release records carry them.
std::optional<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64);
std::optional<MinisignSignature> parse_minisign_signature_base64(std::string_view base64);

// True when `sig` was made over exactly `data` by the holder of `key` and its trusted comment is
// covered by the global signature.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                     std::span<const std::uint8_t> data);

// Strict standard Base64 with padding; nothing on any other character or a wrong length.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace wemlo::desktop
