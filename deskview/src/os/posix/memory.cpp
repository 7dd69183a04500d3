#include "deskview/os/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and pages fault in one by one
#endif

namespace deskview::os {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t page_size() {
  static const std::size_t size = std::size_t(::sysconf(_SC_PAGESIZE));
  return size;
}

// Huge pages and faulting everything in with one call: for a package-sized buffer that is the
// difference between a few dozen page faults and tens of thousands. The advice covers the whole
// mapping, never a part: a mapping split by differing advice could no longer grow with mremap.
void prepare(std::uint8_t* start, std::size_t length, std::size_t fresh_from) {
  if (length < huge_page) return;
  ::madvise(start, length, MADV_HUGEPAGE);
  ::madvise(start + fresh_from, length - fresh_from, MADV_POPULATE_WRITE);
}

}  // namespace

std::optional<PageRegion> grow_page_region(PageRegion region, std::size_t size) {
  if (size <= region.size) return region;
  const std::size_t length = round_up(size, size >= huge_page ? huge_page : page_size());
  if (length < size) return std::nullopt;  // overflow
  void* grown;
  if (region.data) {
    // The kernel moves the page tables; nothing is copied.
    grown = ::mremap(region.data, region.size, length, MREMAP_MAYMOVE);
  } else {
    grown = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (grown == MAP_FAILED) return std::nullopt;
  auto* data = static_cast<std::uint8_t*>(grown);
  prepare(data, length, region.size);
  return PageRegion{data, length};
}

void release_page_region(PageRegion region) {
  if (region.data) ::munmap(region.data, region.size);
}

void reuse_large_allocations() {
#if defined(__GLIBC__)
  // glibc serves a block above its mapping threshold (128 KiB in a fresh process; each such block
  // freed raises it to that size, at most 32 MiB) from a mapping of its own and unmaps it on free,
  // and gives the heap's free top back above the trim threshold: either way the next answer of
  // that size faults every page in again, which costs more than decoding it. Fixed thresholds
  // above any packaged file keep such blocks in the heap for the next one.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace deskview::os
