// A bounded multi-producer, multi-consumer hand-off between tasks, with Go channel semantics:
// a sender waits while the queue is full (backpressure), close() is called by the producer side, and
// receivers get every element queued before the close before they see the end.
//
// (Asio's experimental channels in the Boost version we build with drop buffered elements on close and
// leave blocked senders hanging, so the queue keeps its own state; the waiting machinery is shared with
// Context.)
//
// Waiting operations do not keep the queue alive: destroying it aborts them.
//
// Errors: asio::experimental::error::channel_closed for a send after close() and for a receive once the
// queue is closed and drained; operation_aborted when an operation is cancelled through its handler's
// cancellation slot or the queue is destroyed while it waits. Completions are posted to the handler's
// associated executor, or the queue's executor when it has none. All members are thread-safe.
#pragma once

#include "async/detail/pending_op.h"
#include "async/task.h"
#include "base/ring.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>
#include <memory>
#include <mutex>
#include <utility>

namespace async {

namespace asio = boost::asio;
using boost::system::error_code;

// The default token: co_await gives a tuple, so errors come back as values (no exceptions).
template <class T>
class BoundedQueue {
 public:
  using executor_type = asio::any_io_executor;

  BoundedQueue(executor_type executor, std::size_t capacity)
      : state_(std::make_shared<State>(std::move(executor), capacity)) {
    assert(capacity > 0);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  executor_type get_executor() const { return state_->executor; }
  std::size_t capacity() const { return state_->capacity; }

  // Queues the value, waiting for room while the queue is full. Signature void(error_code).
  template <class Token = TupleAwaitable>
  auto async_send(T value, Token&& token = TupleAwaitable{}) {
    return asio::async_initiate<Token, void(error_code)>(
        [executor = state_->executor](auto handler, std::weak_ptr<State> weak, T v) {
          if (auto state = weak.lock()) {
            state->start_send(std::move(handler), std::move(v));
          } else {
            detail::make_pending_op<error_code>(std::move(handler), executor)->complete(asio::error::operation_aborted);
          }
        },
        token, std::weak_ptr<State>(state_), std::move(value));
  }

  // Queues the value if there is room now. On false (full or closed) the value is left untouched.
  bool try_send(T&& value) { return state_->try_send(value); }
  bool try_send(const T& value) {
    T copy(value);
    return state_->try_send(copy);
  }

  // The next element, waiting while the queue is empty and open. Signature void(error_code, T); on an
  // error T is default-constructed.
  template <class Token = TupleAwaitable>
  auto async_receive(Token&& token = TupleAwaitable{}) {
    return asio::async_initiate<Token, void(error_code, T)>(
        [executor = state_->executor](auto handler, std::weak_ptr<State> weak) {
          if (auto state = weak.lock()) {
            state->start_receive(std::move(handler));
          } else {
            detail::make_pending_op<error_code, T>(std::move(handler), executor)
                ->complete(asio::error::operation_aborted, T{});
          }
        },
        token, std::weak_ptr<State>(state_));
  }

  // Takes the next element if there is one now (letting the longest-waiting sender move in); false when
  // the queue is empty.
  bool try_receive(T& out) { return state_->try_receive(out); }

  // No more sends: waiting receivers of an empty queue and waiting senders fail with channel_closed;
  // queued elements stay receivable. Idempotent.
  void close() { state_->close(); }

  bool is_open() const {
    std::lock_guard lock(state_->mu);
    return !state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  using SendOp = detail::PendingOp<error_code>;
  using ReceiveOp = detail::PendingOp<error_code, T>;

  struct Sender {
    T value;
    std::unique_ptr<SendOp> op;
  };

  // Waiting operations by id, oldest first: a vector, since a queue of a connection rarely has more than one
  // waiter and an empty vector is half the size of an empty map.
  template <class X>
  using Waiting = std::vector<std::pair<std::uint64_t, X>>;
  template <class X>
  static typename Waiting<X>::iterator find_waiting(Waiting<X>& w, std::uint64_t id) {
    return std::find_if(w.begin(), w.end(), [id](const auto& e) { return e.first == id; });
  }

  struct State : std::enable_shared_from_this<State> {
    State(executor_type ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}

    ~State() {
      for (auto& [id, s] : senders) s.op->complete(asio::error::operation_aborted);
      for (auto& [id, r] : receivers) r->complete(asio::error::operation_aborted, T{});
    }

    // Per-operation cancellation: the waiter is withdrawn only if it is still waiting.
    struct CancelSend {
      std::weak_ptr<State> state;
      std::uint64_t id;
      void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto s = state.lock()) s->abort_send(id);
      }
    };
    struct CancelReceive {
      std::weak_ptr<State> state;
      std::uint64_t id;
      void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto s = state.lock()) s->abort_receive(id);
      }
    };

    // Places the value with a waiting receiver or in the buffer. Called with mu held; returns the
    // receiver to complete (after unlocking) when one took it.
    bool offer(T& value, std::unique_ptr<ReceiveOp>& taker) {
      if (!receivers.empty()) {
        auto it = receivers.begin();
        taker = std::move(it->second);
        receivers.erase(it);
        return true;
      }
      if (items.size() < capacity) {
        items.push_back(std::move(value));
        return true;
      }
      return false;
    }

    template <class Handler>
    void start_send(Handler handler, T value) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto op = detail::make_pending_op<error_code>(std::move(handler), executor);
      std::unique_ptr<ReceiveOp> taker;
      std::unique_lock lock(mu);
      if (closed) {
        lock.unlock();
        op->complete(asio::experimental::error::channel_closed);
        return;
      }
      if (offer(value, taker)) {
        lock.unlock();
        if (taker) taker->complete(error_code{}, std::move(value));
        op->complete(error_code{});
        return;
      }
      const std::uint64_t id = next_id++;
      senders.emplace_back(id, Sender{std::move(value), std::move(op)});
      if (slot.is_connected()) slot.template emplace<CancelSend>(CancelSend{this->weak_from_this(), id});
    }

    bool try_send(T& value) {
      std::unique_ptr<ReceiveOp> taker;
      {
        std::lock_guard lock(mu);
        if (closed || !offer(value, taker)) return false;
      }
      if (taker) taker->complete(error_code{}, std::move(value));
      return true;
    }

    bool try_receive(T& out) {
      std::unique_ptr<SendOp> unblocked;
      {
        std::lock_guard lock(mu);
        if (items.empty()) return false;
        out = std::move(items.front());
        items.pop_front();
        if (!senders.empty()) {
          auto it = senders.begin();
          items.push_back(std::move(it->second.value));
          unblocked = std::move(it->second.op);
          senders.erase(it);
        }
      }
      if (unblocked) unblocked->complete(error_code{});
      return true;
    }

    template <class Handler>
    void start_receive(Handler handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto op = detail::make_pending_op<error_code, T>(std::move(handler), executor);
      std::unique_lock lock(mu);
      if (!items.empty()) {
        T value = std::move(items.front());
        items.pop_front();
        // Room was made: the longest-waiting sender moves in.
        std::unique_ptr<SendOp> unblocked;
        if (!senders.empty()) {
          auto it = senders.begin();
          items.push_back(std::move(it->second.value));
          unblocked = std::move(it->second.op);
          senders.erase(it);
        }
        lock.unlock();
        if (unblocked) unblocked->complete(error_code{});
        op->complete(error_code{}, std::move(value));
        return;
      }
      if (closed) {
        lock.unlock();
        op->complete(asio::experimental::error::channel_closed, T{});
        return;
      }
      const std::uint64_t id = next_id++;
      receivers.emplace_back(id, std::move(op));
      if (slot.is_connected()) slot.template emplace<CancelReceive>(CancelReceive{this->weak_from_this(), id});
    }

    void close() {
      Waiting<Sender> failed_senders;
      Waiting<std::unique_ptr<ReceiveOp>> failed_receivers;
      {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        failed_senders.swap(senders);
        failed_receivers.swap(receivers);
      }
      for (auto& [id, s] : failed_senders) s.op->complete(asio::experimental::error::channel_closed);
      for (auto& [id, r] : failed_receivers) r->complete(asio::experimental::error::channel_closed, T{});
    }

    void abort_send(std::uint64_t id) {
      std::unique_ptr<SendOp> op;
      {
        std::lock_guard lock(mu);
        auto it = find_waiting(senders, id);
        if (it == senders.end()) return;
        op = std::move(it->second.op);
        senders.erase(it);
      }
      op->complete(asio::error::operation_aborted);
    }

    void abort_receive(std::uint64_t id) {
      std::unique_ptr<ReceiveOp> op;
      {
        std::lock_guard lock(mu);
        auto it = find_waiting(receivers, id);
        if (it == receivers.end()) return;
        op = std::move(it->second);
        receivers.erase(it);
      }
      op->complete(asio::error::operation_aborted, T{});
    }

    const executor_type executor;
    const std::size_t capacity;
    mutable std::mutex mu;
    bool closed = false;
    std::uint64_t next_id = 1;
    base::Ring<T> items;
    // Waiting operations in arrival order (ids grow). Senders wait only while items is full, receivers
    // only while it is empty.
    Waiting<Sender> senders;
    Waiting<std::unique_ptr<ReceiveOp>> receivers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace async
