#pragma once
// SHA-256 from the system's own cryptography: OpenSSL on Linux, CNG (bcrypt) on Windows.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "deskview/error.h"

namespace deskview::os {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // A new running digest, or the system's text when the algorithm cannot be had.
  static Result<Sha256> start();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Result<void> update(std::span<const std::uint8_t> bytes);
  // The digest of everything given; the object is spent afterwards.
  Result<Digest> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace deskview::os
