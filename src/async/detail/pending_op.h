// A waiting asynchronous operation with its handler type erased, so that signals and queues can keep
// waiters of any completion token in one container.
//
// Completion is always posted to the handler's associated executor: never run inline by the thread that
// completes it, so a handler never runs under the completer's lock nor inside a cancellation-slot callback
// (which may not clear its own slot). The waiting operation holds outstanding work on that executor, as
// Asio's own operations do, so run() does not return while something waits.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <memory>
#include <tuple>
#include <utility>

namespace async::detail {

namespace asio = boost::asio;

template <class... Args>
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Hands the result to the handler. Call at most once; the object is spent afterwards.
  virtual void complete(Args... args) = 0;
};

template <class Handler, class DefaultExecutor, class... Args>
class PendingOpImpl final : public PendingOp<Args...> {
  using Executor = asio::associated_executor_t<Handler, DefaultExecutor>;
  using WorkExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;

 public:
  PendingOpImpl(Handler handler, const DefaultExecutor& fallback)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(Args... args) override {
    asio::post(work_, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      // Runs on the handler's executor, where the slot's emitter runs too.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  Handler handler_;
  WorkExecutor work_;
};

template <class... Args, class Handler, class DefaultExecutor>
std::unique_ptr<PendingOp<Args...>> make_pending_op(Handler&& handler, const DefaultExecutor& fallback) {
  return std::make_unique<PendingOpImpl<std::decay_t<Handler>, DefaultExecutor, Args...>>(
      std::forward<Handler>(handler), fallback);
}

}  // namespace async::detail
