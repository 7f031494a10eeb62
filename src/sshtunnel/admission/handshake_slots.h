// Handshake admission: key exchange is the expensive stage, so the number of handshakes running at once,
// the number of connections waiting for one, and the number in these stages per client address and per
// address prefix are all bounded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sshtunnel {

// A fixed number of places handed out first come, first served: a place that frees goes to the
// connection that has waited longest.
class SlotPool {
 public:
  explicit SlotPool(std::int64_t capacity) : capacity_(capacity) {}

  std::int64_t capacity() const { return capacity_; }
  std::int64_t in_use() const;

  bool TryAcquire();
  // Waits at most `timeout` for a place (no waiting when it is zero or less).
  boost::asio::awaitable<bool> Acquire(std::chrono::nanoseconds timeout);
  void Release();

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };

  const std::int64_t capacity_;
  mutable std::mutex mu_;
  std::int64_t in_use_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The dotted quad for IPv4 and IPv4-mapped IPv6, the canonical text for other IPv6, anything else unchanged.
std::string normalizeClientIP(std::string_view text);
// "a.b.c.0/24" for IPv4 (and IPv4-mapped IPv6); the whole canonical address for other IPv6.
std::string clientPrefix(std::string_view text);

// The server's handshake admission: the handshake slots, the waiting room for them, and the counts per
// client address and per prefix. Sized from the runtime limits at start-up; any thread.
class HandshakeAdmission {
 public:
  HandshakeAdmission(std::int64_t slots, std::int64_t queue) : slots_(slots), queue_(queue) {}
  HandshakeAdmission(const HandshakeAdmission&) = delete;
  HandshakeAdmission& operator=(const HandshakeAdmission&) = delete;

  SlotPool& slots() { return slots_; }
  SlotPool& queue() { return queue_; }
  const SlotPool& slots() const { return slots_; }
  const SlotPool& queue() const { return queue_; }

  // Takes per-address and per-prefix admission, then a handshake slot (waiting in the queue for at most
  // SSH_HANDSHAKE_QUEUE_TIMEOUT). On true the caller holds a slot and the address admission; on false
  // nothing.
  boost::asio::awaitable<bool> Acquire(std::string address);
  void ReleaseAddress(std::string_view address);
  // Addresses and prefixes holding admission (tests and metrics).
  std::size_t AddressEntries() const;

 private:
  SlotPool slots_;
  SlotPool queue_;
  mutable std::mutex countsMu_;
  std::unordered_map<std::string, std::int64_t> perIP_;
  std::unordered_map<std::string, std::int64_t> perPrefix_;
};

}  // namespace sshtunnel
