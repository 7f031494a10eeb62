/*
 * Bounds SSH handshakes in progress and the connections waiting to start one. Admission counts the
 * connection against its address and prefix, takes a place in the waiting room if there is one,
 * then waits for a slot; a failure at a later step undoes the counts. After a true result the
 * caller must give back both the slot, with the slot pool's Release, and the counts, with
 * ReleaseAddress. The counts and each pool have their own mutex.
 */
#include "sshtunnel/admission/handshake_slots.h"

#include "async/task.h"
#include "sshtunnel/config/runtime_limits.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_map>

namespace sshtunnel {
namespace {

namespace asio = boost::asio;

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

// The last holder's decrement erases the key, so the maps keep only addresses with a live
// admission. An absent key is ignored.
void decrement(std::unordered_map<std::string, std::int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    m.erase(it);
  }
}

}  // namespace

std::int64_t SlotPool::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

bool SlotPool::TryAcquire() {
  std::lock_guard lock(mu_);
  if (in_use_ >= capacity_) return false;
  ++in_use_;
  return true;
}

asio::awaitable<bool> SlotPool::Acquire(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (in_use_ < capacity_) {
      ++in_use_;
      co_return true;
    }
    if (timeout.count() <= 0) co_return false;
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_after(timeout);
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(async::use_tuple);
  std::lock_guard lock(mu_);
  // The flag decides, not the timer's result: Release may hand over the place just as the timer
  // expires, and returning false then would leak that place.
  if (waiter->granted) co_return true;
  // Not granted, so the waiter is still queued; left there, it would be handed a place by a later
  // Release that nobody gives back.
  std::erase(waiters_, waiter);
  co_return false;
}

void SlotPool::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --in_use_;
      return;
    }
    // The place passes straight to the longest waiter; in_use_ stays.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // The timer belongs to the waiter's executor: wake it there.
  asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

std::string normalizeClientIP(std::string_view text) {
  auto addr = parse_ip(text);
  return addr ? addr->to_string() : std::string(text);
}

std::string clientPrefix(std::string_view text) {
  auto addr = parse_ip(text);
  if (!addr) return std::string(text);
  if (addr->is_v4()) {
    auto b = addr->to_v4().to_bytes();
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  }
  return addr->to_string();
}

asio::awaitable<bool> HandshakeAdmission::Acquire(std::string address) {
  const std::string ip = normalizeClientIP(address);
  const std::string prefix = clientPrefix(ip);
  const auto& limits = runtimeLimits();
  SlotPool& queue = queue_;
  SlotPool& slots = slots_;
  {
    std::lock_guard lock(countsMu_);
    // Under pressure (the waiting room more than half full) each address gets a single admission.
    const std::int64_t per_ip = queue.in_use() > queue.capacity() / 2 ? 1 : limits.maxSSHHandshakesPerIP;
    auto ip_it = perIP_.find(ip);
    auto prefix_it = perPrefix_.find(prefix);
    // Both limits are tested before either count rises, under one lock, so a refusal has nothing
    // to undo and two connections cannot share the last admission. With a waiting room of 10, six
    // waiting connections bring the address limit down to 1.
    if ((ip_it != perIP_.end() ? ip_it->second : 0) >= per_ip ||
        (prefix_it != perPrefix_.end() ? prefix_it->second : 0) >= limits.maxSSHHandshakesPerPrefix) {
      co_return false;
    }
    ++perIP_[ip];
    ++perPrefix_[prefix];
  }
  // Without a waiting room a connection takes a free slot at once or is refused.
  if (queue.capacity() == 0) {
    if (slots.TryAcquire()) co_return true;
    ReleaseAddress(address);
    co_return false;
  }
  if (!queue.TryAcquire()) {
    ReleaseAddress(address);
    co_return false;
  }
  const bool got = co_await slots.Acquire(limits.sshHandshakeQueueTimeout);
  // The waiting place is returned whether or not a slot came; it covers only the wait, not the
  // handshake.
  queue.Release();
  if (!got) ReleaseAddress(address);
  co_return got;
}

// Pass the same address as to Acquire: the keys are derived from it again here.
void HandshakeAdmission::ReleaseAddress(std::string_view address) {
  const std::string ip = normalizeClientIP(address);
  const std::string prefix = clientPrefix(ip);
  std::lock_guard lock(countsMu_);
  decrement(perIP_, ip);
  decrement(perPrefix_, prefix);
}

std::size_t HandshakeAdmission::AddressEntries() const {
  std::lock_guard lock(countsMu_);
  return perIP_.size() + perPrefix_.size();
}

}  // namespace sshtunnel
