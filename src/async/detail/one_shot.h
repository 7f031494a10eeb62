// The one-shot signal under Context and Completion: it fires once, runs the actions registered on it
// and wakes its waiters. Registration, firing and stopping are thread-safe; actions and handlers never
// run under the signal's mutex.
#pragma once

#include "async/detail/pending_op.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

class OneShotSignal;

// One registered action. Its state decides, by a single compare-and-swap, whether the firing thread runs
// it or a stop call withdraws it: exactly one of the two ever wins.
struct AfterFuncNode {
  enum State : int { kPending, kStarted, kStopped };

  explicit AfterFuncNode(std::function<void()> a) : action(std::move(a)) {}

  // Runs the action unless it was stopped or already started.
  void run() noexcept;

  std::atomic<int> state{kPending};
  std::function<void()> action;
  std::uint64_t id = 0;  // key in the signal's table; 0 when it was never registered
};

}  // namespace detail

// Withdraws an action registered with after_func. Calling it returns true when this call kept the action
// from running (it never will), and false when the action had already started or been withdrawn.
// Copies share the registration; calling concurrently with the firing thread is safe.
class Stop {
 public:
  Stop() = default;
  Stop(std::weak_ptr<detail::OneShotSignal> signal, std::shared_ptr<detail::AfterFuncNode> node)
      : signal_(std::move(signal)), node_(std::move(node)) {}

  bool operator()() const;

 private:
  std::weak_ptr<detail::OneShotSignal> signal_;
  std::shared_ptr<detail::AfterFuncNode> node_;
};

namespace detail {

class OneShotSignal : public std::enable_shared_from_this<OneShotSignal> {
 public:
  OneShotSignal() = default;
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;
  // Waiters still pending complete with operation_aborted; pending actions are dropped unrun.
  ~OneShotSignal();

  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  // Fires the signal: runs the registered actions in registration order on this thread (after releasing
  // the mutex), then posts the waiters' completions. Returns true for the call that fired it.
  bool fire();

  // Registers an action to run once when the signal fires; runs it before returning when it already has.
  Stop after_func(std::function<void()> action);

  // An action that will never run (for signals that can never fire): stopping it returns true once.
  static Stop never(std::function<void()> action);

  // Completes with no error when the signal fires (at once if it has), or with operation_aborted when the
  // wait is cancelled through the handler's cancellation slot or the signal is destroyed first.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::weak_ptr<OneShotSignal> weak) {
          // Held weakly until the wait starts: a wait never keeps its signal alive (nobody could fire it).
          if (auto self = weak.lock()) {
            self->start_wait(std::move(handler));
          } else {
            make_pending_op<error_code>(std::move(handler), asio::system_executor())
                ->complete(asio::error::operation_aborted);
          }
        },
        token, weak_from_this());
  }

  // Removes a stopped action's entry, so long-lived signals do not collect withdrawn registrations.
  void erase_action(std::uint64_t id);

 private:
  using Waiter = PendingOp<error_code>;

  struct CancelWait {
    std::weak_ptr<OneShotSignal> signal;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto s = signal.lock()) s->abort_wait(id);
    }
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = make_pending_op<error_code>(std::move(handler), asio::system_executor());
    std::unique_lock lock(mu_);
    if (fired_.load(std::memory_order_relaxed)) {
      lock.unlock();
      op->complete(error_code{});
      return;
    }
    const std::uint64_t id = next_id_++;
    waiters_.emplace(id, std::move(op));
    // Installed under the mutex: a cancellation racing with fire() then finds the waiter either still
    // registered (and aborts it) or already taken (and does nothing).
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this(), id});
  }

  void abort_wait(std::uint64_t id);

  mutable std::mutex mu_;
  std::atomic<bool> fired_{false};
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<AfterFuncNode>> actions_;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
};

}  // namespace detail
}  // namespace async
