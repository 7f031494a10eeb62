// A budget for warn lines that a stranger or a failing peer could make this node repeat without end: at
// most `lines` per `window`; the lines left out are counted and the next line that goes out reports how
// many were.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sshtunnel::cluster {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogBudget(int lines = 5, Clock::duration window = std::chrono::seconds(10))
      : lines_(lines), window_(window) {}

  // Empty when the line is to be left out; otherwise how many were left out since the last one written.
  std::optional<std::int64_t> take(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (now - windowStart_ >= window_) {
      windowStart_ = now;
      used_ = 0;
    }
    if (used_ >= lines_) {
      ++suppressed_;
      return std::nullopt;
    }
    ++used_;
    const std::int64_t left = suppressed_;
    suppressed_ = 0;
    return left;
  }

 private:
  const int lines_;
  const Clock::duration window_;
  std::mutex mu_;
  Clock::time_point windowStart_{};
  int used_ = 0;
  std::int64_t suppressed_ = 0;
};

}  // namespace sshtunnel::cluster
