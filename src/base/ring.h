// A FIFO on a growable ring buffer, for the small queues every connection carries (pending requests,
// owed replies, queued channel opens). std::deque allocates a 512-byte block as soon as it is constructed;
// this allocates nothing until the first push and keeps room only for the most elements it ever held at
// once, so an idle connection's empty queues cost a few words each.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <utility>

namespace base {

// T must be default-constructible and move-assignable: free slots hold default values.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(Ring&&) noexcept = default;
  Ring& operator=(Ring&&) noexcept = default;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  T& front() {
    assert(size_ > 0);
    return slots_[head_];
  }
  const T& front() const {
    assert(size_ > 0);
    return slots_[head_];
  }
  // The i-th element from the front.
  T& operator[](std::size_t i) {
    assert(i < size_);
    return slots_[(head_ + i) & (capacity_ - 1)];
  }

  void push_back(T value) { slot_for_back() = std::move(value); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    T& slot = slot_for_back();
    slot = T(std::forward<Args>(args)...);
    return slot;
  }
  void pop_front() {
    assert(size_ > 0);
    slots_[head_] = T();  // releases what the element held
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

 private:
  T& slot_for_back() {
    if (size_ == capacity_) grow();
    T& slot = slots_[(head_ + size_) & (capacity_ - 1)];
    ++size_;
    return slot;
  }
  void grow() {
    const std::size_t cap = capacity_ == 0 ? 2 : capacity_ * 2;  // a power of two: indexes wrap by masking
    auto fresh = std::make_unique<T[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) fresh[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
    slots_ = std::move(fresh);
    capacity_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace base
