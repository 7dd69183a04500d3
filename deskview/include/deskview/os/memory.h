#pragma once
// Private memory in whole pages for large buffers: room that is handed out is not zero-filled
// twice, and where the system can the region grows without copying (Linux moves the page tables).
#include <cstddef>
#include <cstdint>
#include <optional>

namespace deskview::os {

struct PageRegion {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// A region of at least `size` bytes that begins with the bytes of `region` and takes its place;
// nothing (and `region` unchanged) when the memory cannot be had. An empty region starts anew.
std::optional<PageRegion> grow_page_region(PageRegion region, std::size_t size);
void release_page_region(PageRegion region);

// Makes the process allocator keep large freed blocks for the next large request instead of
// giving their pages back to the system, so that a program answering many large requests does
// not fault every page of each answer in anew. Called once, at start.
void reuse_large_allocations();

}  // namespace deskview::os
