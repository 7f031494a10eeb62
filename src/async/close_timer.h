// Closes a stream at a given moment unless cancelled first: a deadline for steps that go around a
// TimeoutConn (a TLS handshake, a connect). The timer's handler may run after the owner is gone, so it
// reaches the stream through a pointer that this object clears when it dies.
#pragma once

#include "async/stream.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace async {

class CloseTimer {
 public:
  explicit CloseTimer(const asio::any_io_executor& ex) : timer_(ex), target_(std::make_shared<Stream*>(nullptr)) {}
  ~CloseTimer() {
    *target_ = nullptr;
    timer_.cancel();
  }
  CloseTimer(const CloseTimer&) = delete;
  CloseTimer& operator=(const CloseTimer&) = delete;

  // Closes `stream` at `at`, or `t` from now (none for zero or less); either replaces an earlier arming.
  void arm(Stream& stream, std::chrono::steady_clock::time_point at) {
    *target_ = &stream;
    timer_.expires_at(at);
    timer_.async_wait([target = target_](const error_code& ec) {
      if (!ec && *target) (*target)->close();
    });
  }
  void arm_after(Stream& stream, std::chrono::nanoseconds t) {
    if (t.count() > 0) arm(stream, std::chrono::steady_clock::now() + t);
  }
  void cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Stream*> target_;
};

}  // namespace async
