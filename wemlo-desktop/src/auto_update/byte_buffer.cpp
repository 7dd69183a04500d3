#include "byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and pages fault in one by one
#endif

namespace wemlo::desktop {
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

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

bool ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  const std::size_t length = round_up(capacity, capacity >= huge_page ? huge_page : page_size());
  if (length < capacity) return false;  // overflow
  void* grown;
  if (data_) {
    // The kernel moves the page tables; nothing is copied.
    grown = ::mremap(data_, capacity_, length, MREMAP_MAYMOVE);
  } else {
    grown = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (grown == MAP_FAILED) return false;
  data_ = static_cast<std::uint8_t*>(grown);
  prepare(data_, length, capacity_);
  capacity_ = length;
  return true;
}

bool ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > capacity_ - size_ && !reserve(size_ + bytes.size())) return false;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace wemlo::desktop
