#pragma once
// The few system services the installer needs that the OS layer does not offer (yet): a new
// GUID, the running executable's path and a thread with a chosen stack size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace wemlo::setup {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// A random (version 4) GUID, as CoCreateGuid makes one.
std::expected<Guid, std::string> create_guid();

// The GUID as one 128-bit number (Data1 highest, then Data2, Data3 and the Data4 bytes in array
// order) in 32 lower-case hexadecimal digits: the registry form without braces and hyphens.
std::string guid_hex(const Guid& guid);

// The running executable's path as Windows path text.
std::expected<std::string, std::string> running_executable_path();

// Runs `body` on a new named thread with a stack of `stack_bytes` and waits for it. Fails with
// the system's text when the thread cannot be made.
std::expected<void, std::string> run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                                                     std::function<void()> body);

}  // namespace wemlo::setup
