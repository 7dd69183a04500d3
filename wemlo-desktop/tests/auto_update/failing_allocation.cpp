/*
 * Replaces the program's global operator new and delete so that a test can make large allocations
 * fail on purpose. While a FailingAllocations value lives, each allocation of at least the given
 * size on its thread throws std::bad_alloc and is counted. The state is thread-local, so other
 * threads are untouched. The destructor lifts the limit but keeps the count.
 */
#include "failing_allocation.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace wemlo::desktop::test {
namespace {

thread_local std::size_t fail_from = SIZE_MAX;
thread_local std::size_t refused_count = 0;

void* allocate(std::size_t size) {
  if (size >= fail_from) {
    ++refused_count;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so a zero-byte request asks for one byte, keeping operator new's
  // non-null result.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t from_bytes) {
  refused_count = 0;
  fail_from = from_bytes;
}
FailingAllocations::~FailingAllocations() { fail_from = SIZE_MAX; }
std::size_t FailingAllocations::refused() { return refused_count; }

}  // namespace wemlo::desktop::test

// The program's own allocation functions; memory comes from malloc, so they go in pairs.
void* operator new(std::size_t size) { return wemlo::desktop::test::allocate(size); }
void* operator new[](std::size_t size) { return wemlo::desktop::test::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
