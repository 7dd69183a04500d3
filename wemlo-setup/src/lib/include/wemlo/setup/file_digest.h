#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <deskview/error.h>

namespace wemlo::setup {

inline constexpr std::size_t HASH_CHUNK_BYTES = 65536;

// The SHA-256 of the file as 64 lower-case hexadecimal digits, or the system's text of the open
// or read error. Others may read, write and delete the file meanwhile.
deskview::Result<std::string> file_sha256_hex(std::string_view path);

}  // namespace wemlo::setup
