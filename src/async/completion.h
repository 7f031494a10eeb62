// A one-shot signal that carries no value: it fires when a use ends (a forward stops, a session closes),
// and whoever keeps something alive for that use awaits it. Copies share one signal, like a channel that
// is closed once; firing is idempotent and thread-safe.
#pragma once

#include "async/detail/one_shot.h"

#include <memory>

namespace async {

class Completion {
 public:
  Completion() : signal_(std::make_shared<detail::OneShotSignal>()) {}

  // Returns true for the call that fired it.
  bool fire() { return signal_->fire(); }
  bool fired() const noexcept { return signal_->fired(); }

  // Runs `action` once after the signal fires (at once when it has); see Stop.
  Stop after_func(std::function<void()> action) { return signal_->after_func(std::move(action)); }

  // Completes with no error when fired (at once if it has), operation_aborted when the wait is cancelled
  // through the handler's cancellation slot. Signature void(error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return signal_->async_wait(std::forward<Token>(token));
  }

  friend bool operator==(const Completion& a, const Completion& b) { return a.signal_ == b.signal_; }

 private:
  std::shared_ptr<detail::OneShotSignal> signal_;
};

}  // namespace async
