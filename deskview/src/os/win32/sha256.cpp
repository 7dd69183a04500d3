/*
 * Computes SHA-256 incrementally through Windows CNG (BCrypt). start obtains the process-wide
 * provider and creates a hash object owned by State. update feeds bytes into it, and finish writes
 * the digest and destroys the object. After finish, or on a moved-from Sha256, update and finish
 * report the invalid-handle status.
 */
#include "deskview/os/sha256.h"

#include <algorithm>

#include "win32_support.h"

// After <windows.h>, which it needs.
#include <bcrypt.h>
#include "deskview/hex.h"

namespace deskview::os {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Destroying State is what frees the hash object, both when finish resets it and when a Sha256
  // is destroyed unfinished.
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

namespace {

std::string status_text(NTSTATUS status) {
  return "SHA-256 is unavailable (status 0x" + lower_hex(static_cast<std::uint32_t>(status), 8) + ")";
}

// One provider for the whole process, opened on first use and kept: opening one is the
// expensive part, and a provider handle may serve many hashes at once.
BCRYPT_ALG_HANDLE sha256_provider(NTSTATUS& status) {
  // The open is attempted only once. A failed open is never retried, and `opened` keeps its status
  // so every later caller gets the same error text.
  static NTSTATUS opened = 0;
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    opened = ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return BCRYPT_SUCCESS(opened) ? handle : nullptr;
  }();
  status = opened;
  return provider;
}

}  // namespace

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  NTSTATUS status = 0;
  const BCRYPT_ALG_HANDLE provider = sha256_provider(status);
  if (provider == nullptr) return make_error(status_text(status));
  auto state = std::make_unique<State>();
  status = ::BCryptCreateHash(provider, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return make_error(status_text(status));
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::uint8_t> bytes) {
  // This guard catches a finished or moved-from object, whose state is null.
  if (!state_) return make_error(status_text(STATUS_INVALID_HANDLE));
  while (!bytes.empty()) {
    // Each call is capped at 2^30 bytes because BCryptHashData takes a ULONG length. For example,
    // 2.5 GiB is fed as 1 GiB, 1 GiB, then 0.5 GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const NTSTATUS status =
        ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), chunk, 0);
    if (!BCRYPT_SUCCESS(status)) return make_error(status_text(status));
    bytes = bytes.subspan(chunk);
  }
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  if (!state_) return make_error(status_text(STATUS_INVALID_HANDLE));
  Digest digest{};
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0);
  // The state is released whether or not finishing succeeded, so each Sha256 yields at most one
  // digest.
  state_.reset();
  if (!BCRYPT_SUCCESS(status)) return make_error(status_text(status));
  return digest;
}

}  // namespace deskview::os
