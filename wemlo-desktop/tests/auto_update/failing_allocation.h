#pragma once
// Running out of memory on demand: while a FailingAllocations value lives, every C++ allocation
// of at least `from_bytes` on the creating thread throws std::bad_alloc, as a real shortage
// would. The test program's operator new and delete (failing_allocation.cpp) do the counting.
#include <cstddef>

namespace wemlo::desktop::test {

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t from_bytes);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  // How many allocations were refused so far.
  static std::size_t refused();
};

}  // namespace wemlo::desktop::test
