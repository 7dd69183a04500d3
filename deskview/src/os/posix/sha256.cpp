/*
 * Computes a SHA-256 digest with OpenSSL's EVP interface. start creates and initialises the
 * context held in State, update feeds bytes into it any number of times, and finish writes the
 * digest. Every failure, including a digest of unexpected length, reports the same text.
 */
#include "deskview/os/sha256.h"

#include <openssl/evp.h>

namespace deskview::os {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {
std::string unavailable() { return "SHA-256 is unavailable"; }
}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  if (state->context == nullptr || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1)
    return make_error(unavailable());
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!state_ || EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
    return make_error(unavailable());
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  unsigned int size = 0;
  if (!state_ || EVP_DigestFinal_ex(state_->context, digest.data(), &size) != 1 || size != digest.size())
    return make_error(unavailable());
  // Dropping the state frees the context, so any later update or finish fails.
  state_.reset();
  return digest;
}

}  // namespace deskview::os
