// Registry string values, both halves of the way in:
//
// - as Windows hands them over: the input's first four bytes are the size the first
//   RegGetValueW call reports, the fifth chooses how the calls behave (fail, report "more data",
//   change size between the calls), and the rest is the UTF-16 data, possibly odd in length,
//   without its zero or with unpaired surrogates;
// - as the registry stand-in stores them: the input's first line is a key, its second a value
//   name and the rest the value's text, written and read back under the key and the name in
//   other letter case. The stand-in's tree lies in memory (/dev/shm) where there is one.
//
// Either way the answer is absent or valid UTF-8 without a zero, never more than the size
// limit allows, and a text written is the text read.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "deskview/utf8.h"
#include "wemlo/setup/installation_lookup.h"

namespace {

using deskview::os::RegistryStatus;

struct Served {
  std::uint32_t first_size = 0;
  std::uint8_t behaviour = 0;
  std::string_view units;
} served;

RegistryStatus serve(std::string_view, std::string_view, char16_t* buffer, std::uint32_t* size_bytes) {
  if (buffer == nullptr) {
    if (served.behaviour & 1) return RegistryStatus::not_found;
    *size_bytes = served.first_size;
    return RegistryStatus::ok;
  }
  if (served.behaviour & 2) return RegistryStatus::more_data;
  if (served.behaviour & 4) return RegistryStatus::failed;
  // Only ever as many bytes as the caller said its buffer holds.
  const std::size_t count = std::min<std::size_t>(*size_bytes, served.units.size());
  std::memcpy(buffer, served.units.data(), count);
  *size_bytes = static_cast<std::uint32_t>(count);
  return RegistryStatus::ok;
}

void check_answer(const std::optional<std::string>& text, std::uint64_t size_bytes) {
  if (!text) return;
  if (!deskview::is_valid_utf8(*text) || text->find('\0') != std::string::npos) std::abort();
  // Each UTF-16 unit becomes at most three bytes of UTF-8.
  if (text->size() > (size_bytes / 2 + 1) * 3) std::abort();
}

void windows_side(std::string_view input) {
  if (input.size() < 5) return;
  served.first_size = static_cast<std::uint8_t>(input[0]) | (static_cast<std::uint8_t>(input[1]) << 8) |
                      (static_cast<std::uint8_t>(input[2]) << 16) |
                      (static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[3])) << 24);
  served.behaviour = static_cast<std::uint8_t>(input[4]);
  served.units = input.substr(5);
  // Small sizes come from the data itself most of the time, so that whole values get read.
  if (served.behaviour & 8) served.first_size = static_cast<std::uint32_t>(served.units.size());
  const auto text = wemlo::setup::read_registry_string(&serve, "Software\\Fuzz", "Value");
  if (served.first_size > wemlo::setup::REGISTRY_STRING_MAX_BYTES && text) std::abort();
  check_answer(text, served.first_size);
}

std::string other_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void stand_in(std::string_view input) {
  static const std::filesystem::path root = [] {
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    const auto parent = std::filesystem::is_directory(memory, error) && ::access(memory.c_str(), W_OK) == 0
                            ? memory
                            : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "registry-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("DESKVIEW_REGISTRY_DIR", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::getenv("DESKVIEW_REGISTRY_DIR"), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  const std::size_t key_end = input.find('\n');
  if (key_end == std::string_view::npos) return;
  const std::size_t name_end = input.find('\n', key_end + 1);
  if (name_end == std::string_view::npos) return;
  const std::string_view key = input.substr(0, key_end);
  const std::string_view name = input.substr(key_end + 1, name_end - key_end - 1);
  const std::string_view text = input.substr(name_end + 1);

  if (deskview::os::hkcu_set_string(key, name, text)) {
    const auto read = wemlo::setup::read_hkcu_string(other_case(key), other_case(name));
    if (!read) std::abort();
    check_answer(read, text.size() * 2 + 2);
    if (deskview::is_valid_utf8(text) && text.find('\0') == std::string_view::npos && *read != text)
      std::abort();
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  // The first byte chooses the half, so that both share one corpus.
  if (input[0] & 1) stand_in(input.substr(1));
  else windows_side(input.substr(1));
  return 0;
}
