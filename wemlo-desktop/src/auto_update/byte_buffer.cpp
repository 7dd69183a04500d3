/*
 * Keeps the buffer in a page region from deskview::os. reserve grows that region through
 * grow_page_region, and append reserves first and then copies. A move hands the region to the new
 * owner and leaves the source null and empty.
 */
#include "byte_buffer.h"

#include <cstring>
#include <utility>

#include "deskview/os/memory.h"

namespace wemlo::desktop {

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The region this buffer held is released before it takes over the other's. The self-move
    // guard keeps a buffer from releasing its own region.
    deskview::os::release_page_region({data_, capacity_});
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { deskview::os::release_page_region({data_, capacity_}); }

bool ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  const auto grown = deskview::os::grow_page_region({data_, capacity_}, capacity);
  if (!grown) return false;
  data_ = grown->data;
  // The capacity comes from the returned size, which may be larger than the size asked for.
  capacity_ = grown->size;
  return true;
}

bool ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  // size_ never exceeds capacity_, so the subtraction cannot wrap. Growth asks for exactly the
  // bytes needed: 10 bytes into 4 spare of a 100-byte region reserves 106.
  if (bytes.size() > capacity_ - size_ && !reserve(size_ + bytes.size())) return false;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace wemlo::desktop
