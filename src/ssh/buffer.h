// A growable byte buffer whose new space is left uninitialised: packets are written over it at once, so
// zero-filling (what std::string and std::vector do on resize) would be a wasted pass over every byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ssh {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Room for n more bytes past size(); returns where they start. Contents are kept; size() is unchanged.
  std::uint8_t* prepare(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    return data_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }
  // n <= capacity().
  void set_size(std::size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  // Ensures capacity() >= n, keeping the contents.
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  // Gives the memory back: an idle connection should cost as little as possible.
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  // Drops the first n bytes, moving the rest to the front.
  void consume_front(std::size_t n) {
    n = std::min(n, size_);
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }

  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(std::size_t min_capacity) {
    std::size_t cap = std::max<std::size_t>({min_capacity, capacity_ + capacity_ / 2, 256});
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = cap;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace ssh
