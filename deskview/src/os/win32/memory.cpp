#include "deskview/os/memory.h"

#include <cstring>

#include "win32_support.h"

namespace deskview::os {
namespace {

// VirtualAlloc hands out whole allocation-granularity blocks.
constexpr std::size_t kGranularity = std::size_t{64} << 10;

}  // namespace

// Windows cannot move a committed region to a larger place: a larger one is committed and the
// bytes copied; growth by doubling keeps that rare.
std::optional<PageRegion> grow_page_region(PageRegion region, std::size_t size) {
  if (size <= region.size) return region;
  const std::size_t length = (size + kGranularity - 1) / kGranularity * kGranularity;
  if (length < size) return std::nullopt;  // overflow
  void* grown = ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (grown == nullptr) return std::nullopt;
  if (region.data) {
    std::memcpy(grown, region.data, region.size);
    ::VirtualFree(region.data, 0, MEM_RELEASE);
  }
  return PageRegion{static_cast<std::uint8_t*>(grown), length};
}

void release_page_region(PageRegion region) {
  if (region.data) ::VirtualFree(region.data, 0, MEM_RELEASE);
}

// The process heap keeps freed blocks for reuse by itself.
void reuse_large_allocations() {}

}  // namespace deskview::os
