/*
 * Supplies three POSIX-side services: a random version 4 GUID from libsodium in the Windows field
 * layout and its 32-digit hex text, the executable's path as Windows path text, and a blocking run
 * on a named thread with a chosen stack.
 */
#include "platform.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sodium.h>

#include "deskview/os/paths.h"

namespace wemlo::setup {

std::expected<Guid, std::string> create_guid() {
  if (sodium_init() < 0) return std::unexpected(std::string("random number generator unavailable"));
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Fields in the little-endian memory layout of a Windows GUID.
  Guid guid;
  guid.data1 = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
               std::uint32_t(bytes[3]) << 24;
  guid.data2 = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
  // The top four bits of data3 become 0100, marking version 4.
  guid.data3 = static_cast<std::uint16_t>(((bytes[6] | bytes[7] << 8) & 0x0fff) | 0x4000);
  for (std::size_t i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  // The top two bits of the first data4 byte become 10, the variant bits.
  guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3f) | 0x80);
  return guid;
}

std::string guid_hex(const Guid& guid) {
  char text[33];
  // Zero-padded widths give 8 + 4 + 4 + 8×2 = 32 digits, plus the terminator in the 33-byte
  // buffer.
  std::snprintf(text, sizeof text, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", guid.data1,
                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return std::string(text, 32);
}

std::expected<std::string, std::string> running_executable_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return deskview::os::windows_path_of(path);
}

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_entry(void* raw) {
  auto* start = static_cast<ThreadStart*>(raw);
  // Linux thread names hold at most 15 characters plus the terminator; a longer name makes the
  // call fail.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_sized_thread(std::string_view name, std::size_t stack_bytes,
                                                     std::function<void()> body) {
  // start lives in this frame; the thread can read it because the join below comes before
  // returning.
  ThreadStart start{std::move(body), std::string(name)};
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return std::unexpected(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  // A failed stack-size request skips thread creation and reports its own code.
  if (rc == 0) rc = pthread_create(&thread, &attributes, &thread_entry, &start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace wemlo::setup
