// The updater's holder of whole files and download bodies (up to the 128 MiB package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wemlo::desktop {

// A growable, move-only byte buffer in private anonymous memory. Unlike std::vector it never
// zero-fills room that is about to be overwritten, grows without copying (the kernel moves the
// pages), and asks for huge pages once it is large: holding a full-size package then costs the
// one copy out of the kernel and a few dozen page faults rather than tens of thousands. Being
// private memory, the bytes cannot change behind the reader's back, as a mapping of the file could.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  // Makes room for at least `capacity` bytes in all; false when the memory cannot be had (the
  // buffer is then unchanged).
  bool reserve(std::size_t capacity);
  // Appends `bytes`, growing to just what they need (callers that append often reserve ahead);
  // false when the memory cannot be had.
  bool append(std::span<const std::uint8_t> bytes);
  // The unused room after the bytes, to be filled directly (by read(2)) and then committed.
  std::span<std::uint8_t> spare() { return {data_ + size_, capacity_ - size_}; }
  void commit(std::size_t count) { size_ += count; }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace wemlo::desktop
