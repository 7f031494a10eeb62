// Runs an action the first time only, and tells each caller whether it was the one that ran it.
// Concurrent callers wait until the first call's action has returned (as with std::call_once); if the
// action throws, the next caller runs it instead.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace async {

class RunOnce {
 public:
  template <class F>
  bool operator()(F&& f) {
    if (done_.load(std::memory_order_acquire)) return false;
    bool ran = false;
    std::call_once(flag_, [&] {
      std::forward<F>(f)();
      ran = true;
      done_.store(true, std::memory_order_release);
    });
    return ran;
  }

  bool done() const noexcept { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

}  // namespace async
