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

SlotPool& handshakeSlots();
SlotPool& handshakeQueue();
// Creates both pools, empty; called once by configureRuntimeLimits.
void createHandshakePools(std::int64_t slots, std::int64_t queue);

// The dotted quad for IPv4 and IPv4-mapped IPv6, the canonical text for other IPv6, anything else unchanged.
std::string normalizeClientIP(std::string_view text);
// "a.b.c.0/24" for IPv4 (and IPv4-mapped IPv6); the whole canonical address for other IPv6.
std::string clientPrefix(std::string_view text);

// Takes per-address and per-prefix admission, then a handshake slot (waiting in the queue for at most
// SSH_HANDSHAKE_QUEUE_TIMEOUT). On true the caller holds a slot and the address admission; on false nothing.
boost::asio::awaitable<bool> acquireSSHHandshakeSlot(std::string address);
void releaseSSHHandshakeIPSlot(std::string_view address);

// Connections holding per-address admission (tests and metrics).
std::size_t handshakeAddressEntries();

}  // namespace sshtunnel
