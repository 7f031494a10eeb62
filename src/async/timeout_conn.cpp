#include "async/timeout_conn.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <type_traits>

namespace sshtunnel::util {

namespace {
using Clock = asio::steady_timer::clock_type;
}

struct TimeoutConn::Watchdog : std::enable_shared_from_this<Watchdog> {
  struct Side {
    explicit Side(const asio::any_io_executor& ex) : timer(ex) {}
    // The pending operation's number, 0 when none: whoever swaps it to 0 (the operation finishing, or
    // the watchdog at the deadline) decides how the operation ends.
    std::atomic<std::uint64_t> armed{0};
    std::atomic<Clock::rep> deadline{0};
    // A timer wait is outstanding or its handler is deciding; written under mu only.
    std::atomic<bool> watching{false};
    asio::steady_timer timer;  // used under mu only
  };

  Watchdog(async::Stream* s, const asio::any_io_executor& ex) : stream(s), sides{Side(ex), Side(ex)} {}

  // Called by an operation that found no watch running for its side.
  void start(Direction d) {
    std::lock_guard lock(mu);
    Side& side = sides[d];
    if (stream == nullptr || side.watching.load()) return;
    side.watching.store(true);
    schedule(d);
  }

  // With mu held.
  void schedule(Direction d) {
    Side& side = sides[d];
    side.timer.expires_at(Clock::time_point(Clock::duration(side.deadline.load())));
    side.timer.async_wait([self = shared_from_this(), d](const async::error_code& ec) { self->wake(d, ec); });
  }

  void wake(Direction d, const async::error_code& ec) {
    std::lock_guard lock(mu);
    if (stream == nullptr) return;  // the connection is gone; nothing to watch
    Side& side = sides[d];
    if (!ec) {
      for (;;) {
        std::uint64_t op = side.armed.load();
        if (op == 0) break;
        const Clock::rep deadline = side.deadline.load();
        if (Clock::now().time_since_epoch().count() < deadline) {
          schedule(d);  // a later operation moved the deadline on
          return;
        }
        if (side.armed.compare_exchange_strong(op, 0)) {
          stream->close();
          break;
        }
        // The operation finished (and maybe another began) while we looked: look again.
      }
    }
    side.watching.store(false);
    // An operation that armed after our last look saw `watching` still set and left the watch to us.
    if (side.armed.load() != 0) {
      side.watching.store(true);
      schedule(d);
    }
  }

  std::mutex mu;
  async::Stream* stream;  // null once the TimeoutConn is destroyed; guarded by mu
  Side sides[2];
};

// Arms a deadline for one operation and settles who finished it. Disarms on destruction too, so an
// abandoned operation leaves no deadline behind.
class TimeoutConn::Armed {
 public:
  Armed(TimeoutConn& conn, Direction d, std::chrono::nanoseconds timeout)
      : side_(conn.watchdog_->sides[d]), op_(++conn.last_op_[d]) {
    Clock::rep deadline = (Clock::now() + timeout).time_since_epoch().count();
    const Clock::rep absolute = conn.deadline_.load(std::memory_order_relaxed);
    if (absolute != 0 && absolute < deadline) deadline = absolute;
    side_.deadline.store(deadline, std::memory_order_relaxed);
    side_.armed.store(op_);  // after the deadline: the watchdog reads them in the other order
    if (!side_.watching.load()) conn.watchdog_->start(d);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  ~Armed() { finish(); }

  // True when the operation ended before the watchdog claimed it.
  bool finish() {
    if (op_ == 0) return done_in_time_;
    std::uint64_t expected = op_;
    done_in_time_ = side_.armed.compare_exchange_strong(expected, 0);
    op_ = 0;
    return done_in_time_;
  }

 private:
  Watchdog::Side& side_;
  std::uint64_t op_;
  bool done_in_time_ = false;
};

TimeoutConn::TimeoutConn(std::unique_ptr<async::Stream> inner, std::chrono::nanoseconds read_timeout,
                         std::chrono::nanoseconds write_timeout)
    : inner_(std::move(inner)),
      timeouts_{read_timeout.count(), write_timeout.count()},
      watchdog_(std::make_shared<Watchdog>(inner_.get(), inner_->get_executor())) {}

TimeoutConn::~TimeoutConn() {
  std::lock_guard lock(watchdog_->mu);
  watchdog_->stream = nullptr;
  for (auto& side : watchdog_->sides) side.timer.cancel();
}

void TimeoutConn::SetTimeouts(std::chrono::nanoseconds read_timeout, std::chrono::nanoseconds write_timeout) {
  timeouts_[kRead].store(read_timeout.count(), std::memory_order_relaxed);
  timeouts_[kWrite].store(write_timeout.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds TimeoutConn::ReadTimeout() const {
  return std::chrono::nanoseconds(timeouts_[kRead].load(std::memory_order_relaxed));
}

std::chrono::nanoseconds TimeoutConn::WriteTimeout() const {
  return std::chrono::nanoseconds(timeouts_[kWrite].load(std::memory_order_relaxed));
}

void TimeoutConn::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);
  deadline_.store(deadline == Clock::time_point() ? 0 : deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

bool TimeoutConn::DeadlinePassed() const {
  const Clock::rep absolute = deadline_.load(std::memory_order_relaxed);
  return absolute != 0 && Clock::now().time_since_epoch().count() >= absolute;
}

asio::awaitable<async::IoResult> TimeoutConn::read_some(asio::mutable_buffer buffer) {
  const auto timeout = ReadTimeout();
  if (timeout <= std::chrono::nanoseconds::zero()) co_return async::IoResult{asio::error::timed_out, 0};
  Armed armed(*this, kRead, timeout);
  async::IoResult result = co_await inner_->read_some(buffer);
  if (!armed.finish()) result.ec = asio::error::timed_out;
  co_return result;
}

asio::awaitable<async::IoResult> TimeoutConn::write(std::span<const asio::const_buffer> buffers) {
  const auto timeout = WriteTimeout();
  if (timeout <= std::chrono::nanoseconds::zero()) co_return async::IoResult{asio::error::timed_out, 0};
  Armed armed(*this, kWrite, timeout);
  async::IoResult result = co_await inner_->write(buffers);
  if (!armed.finish()) result.ec = asio::error::timed_out;
  co_return result;
}

}  // namespace sshtunnel::util
