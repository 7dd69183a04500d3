#pragma once
// Identity services of the system: new GUIDs, the running executable and its arguments.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>
#include "deskview/error.h"
#include "deskview/hex.h"

namespace deskview::os {

// A GUID in the fields of the Windows structure.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// A new random (version 4) GUID, as the system's GUID maker gives one; the system's text when it
// has no source of randomness.
Result<Guid> new_guid();

// The GUID as one 128-bit number (Data1 highest, then Data2, Data3 and the Data4 bytes in array
// order) in 32 lower-case hexadecimal digits: the registry form without braces and hyphens.
inline std::string guid_hex(const Guid& guid) {
  std::string out = lower_hex(guid.data1, 8) + lower_hex(guid.data2, 4) + lower_hex(guid.data3, 4);
  for (std::uint8_t byte : guid.data4) out += lower_hex(byte, 2);
  return out;
}

// The running executable's path as Windows path text, or the system's text when it cannot be had.
Result<std::string> current_executable_path();

// This process's arguments as UTF-8, the program's own name first. On Windows they are the wide
// command line split as the system splits it (not the narrow copy of the C runtime, which loses
// what the code page cannot hold); on Linux they are the process's argv.
std::vector<std::string> program_arguments();

}  // namespace deskview::os
