/*
 * Meters events with token buckets kept by key and uses them to thin out rejection log records. A
 * table finds or creates the key's bucket under its own mutex, then lets it refill and decide. A
 * log record must pass two buckets, first its kind's, then the one for its kind and address.
 */
#include "sshtunnel/admission/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace sshtunnel {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(60);
constexpr auto kIdleExpiry = std::chrono::seconds(600);

std::mutex g_kinds_mu;
std::map<std::string, TokenBucket, std::less<>> g_kinds;

}  // namespace

LimiterTable sshStartLimiters;
LimiterTable rejectionLogClients;

bool TokenBucket::Allow(Clock::time_point now) {
  if (std::isinf(rate_)) return true;
  // A time no later than the last call adds nothing. With rate 0.2 and burst 2, two events empty
  // the bucket, and 5 s later 5 * 0.2 = 1 token admits one more.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool LimiterTable::Allow(std::string_view key, std::int64_t burst, double rate, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (lastSweep_ == Clock::time_point{} || now - lastSweep_ > kSweepEvery) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.seen > kIdleExpiry; });
    lastSweep_ = now;
  }
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    // Burst and rate matter only here: a key already present keeps its first values until it is
    // swept.
    it = entries_.emplace(std::string(key), clientRateLimiter{TokenBucket(rate, burst, now), now}).first;
  }
  it->second.seen = now;
  return it->second.limiter.Allow(now);
}

std::size_t LimiterTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool allowClientEvent(LimiterTable& table, std::string_view key, std::int64_t burst, double rate,
                      Clock::time_point now) {
  return table.Allow(key, burst, rate, now);
}

bool shouldLogRejection(std::string_view kind, std::string_view address, Clock::time_point now) {
  {
    std::lock_guard lock(g_kinds_mu);
    auto it = g_kinds.find(kind);
    if (it == g_kinds.end()) it = g_kinds.emplace(std::string(kind), TokenBucket(0.2, 2, now)).first;
    // Checked first, so a refusal by kind adds no entry to the client table.
    if (!it->second.Allow(now)) return false;
  }
  std::string key;
  key.reserve(kind.size() + 1 + address.size());
  key.append(kind).append(":").append(address);
  return allowClientEvent(rejectionLogClients, key, 1, 1.0 / 30.0, now);
}

void resetRejectionLogForTests() {
  std::lock_guard lock(g_kinds_mu);
  g_kinds.clear();
}

}  // namespace sshtunnel
