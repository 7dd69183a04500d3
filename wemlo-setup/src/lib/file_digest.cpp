#include "wemlo/setup/file_digest.h"

#include <memory>
#include <span>

#include <openssl/evp.h>

#include "deskview/os/files.h"

namespace wemlo::setup {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(std::string_view path) {
  auto file = deskview::os::InputFile::open(path);
  if (!file) return std::unexpected(file.error());

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 is unavailable"));

  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(HASH_CHUNK_BYTES);
  for (;;) {
    const auto read = file->read(std::span(buffer.get(), HASH_CHUNK_BYTES));
    if (!read) return std::unexpected(read.error());
    if (*read == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), *read) != 1)
      return std::unexpected(std::string("SHA-256 is unavailable"));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1)
    return std::unexpected(std::string("SHA-256 is unavailable"));
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest_size * 2);
  for (unsigned int i = 0; i < digest_size; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace wemlo::setup
