#include "deskview/os/system.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <sodium.h>

#include "deskview/os/paths.h"

namespace deskview::os {

Result<Guid> new_guid() {
  if (sodium_init() < 0) return make_error(std::string("random number generator unavailable"));
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // The fields as they lie in memory in a Windows GUID: the first three little-endian.
  Guid guid;
  guid.data1 = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
               std::uint32_t(bytes[3]) << 24;
  guid.data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  // Version 4 in the top bits of Data3, the RFC 4122 variant in the first Data4 byte.
  guid.data3 = static_cast<std::uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0fff) | 0x4000);
  for (std::size_t i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3f) | 0x80);
  return guid;
}

Result<std::string> current_executable_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(error.message());
  return windows_path_of(path);
}

std::vector<std::string> program_arguments() {
  // The kernel's copy of argv: each argument ends with a zero byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t from = 0;
  for (std::size_t at; (at = all.find('\0', from)) != std::string::npos; from = at + 1) {
    args.push_back(all.substr(from, at - from));
  }
  return args;
}

}  // namespace deskview::os
