// A stream whose every read and every write gets a fresh deadline: the read timeout from the moment the
// read starts, the write timeout likewise. A client that sends one byte just inside the timeout each time
// is therefore never cut off, while one that stalls is. A zero or negative timeout fails the operation at
// once with timed_out, without touching the inner stream.
//
// When an operation outlives its deadline the inner stream is closed and the operation completes with
// asio::error::timed_out; the connection is finished after that (callers close it, as after any error).
//
// Cost on the data path: one clock read and a few atomic operations per operation. One timer per direction
// acts as a watchdog: it sleeps until the current deadline, and when it wakes it either finds the
// operation it was watching still pending past its deadline, or re-arms for the later deadline of the
// operation that replaced it, or stops when nothing is pending. It never starts per operation while data
// keeps flowing.
//
// Threading: the timers run on the inner stream's executor, and the watchdog closes the inner stream from
// there; that is the Stream rule (close() from the stream's executor), so the inner stream's executor is
// the serialisation point: use a strand (or a single-threaded context) when the io_context has several
// threads. The watchdog's own state is atomic or guarded by a small mutex, never held across an await.
// SetTimeouts may be called from any thread; it applies from the next operation of each direction.
//
// Beside the per-operation timeouts, an absolute deadline (SetDeadline) may bound a whole stage of the
// connection: every operation's deadline is then the earlier of the two, so a peer that keeps sending a
// byte just inside the timeout is still cut off when the stage's time is up.
#pragma once

#include "async/stream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace sshtunnel::util {

namespace asio = boost::asio;

class TimeoutConn final : public async::Stream {
 public:
  TimeoutConn(std::unique_ptr<async::Stream> inner, std::chrono::nanoseconds read_timeout,
              std::chrono::nanoseconds write_timeout);
  ~TimeoutConn() override;

  // Replaces both timeouts.
  void SetTimeouts(std::chrono::nanoseconds read_timeout, std::chrono::nanoseconds write_timeout);
  std::chrono::nanoseconds ReadTimeout() const;
  std::chrono::nanoseconds WriteTimeout() const;

  // Bounds every operation that starts from now on, in both directions, by this moment; a default-built
  // time point removes the bound. Like SetTimeouts it applies from the next operation.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // Whether an absolute deadline is set and has passed: tells an operation cut by it apart from one cut
  // by its own timeout.
  bool DeadlinePassed() const;

  executor_type get_executor() override { return inner_->get_executor(); }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override;
  async::error_code shutdown_write() override { return inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }

  async::Stream& inner() { return *inner_; }

 private:
  enum Direction { kRead = 0, kWrite = 1 };
  struct Watchdog;
  class Armed;

  std::unique_ptr<async::Stream> inner_;
  std::atomic<std::int64_t> timeouts_[2];  // nanoseconds
  std::atomic<std::int64_t> deadline_{0};  // steady_clock ticks since its epoch; 0 = none
  std::shared_ptr<Watchdog> watchdog_;     // shared with pending timer handlers
  std::uint64_t last_op_[2] = {0, 0};      // operation numbers; each touched only by its direction's op
};

}  // namespace sshtunnel::util
