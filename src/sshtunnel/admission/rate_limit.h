// Per-client token buckets: the SSH connection-start limit and the throttle on rejection log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sshtunnel {

using Clock = std::chrono::steady_clock;

// Capacity `burst`, initially full, refilled continuously at `rate` tokens per second. An event takes one
// whole token or is refused without taking anything; an infinite rate allows everything.
class TokenBucket {
 public:
  TokenBucket(double rate, std::int64_t burst, Clock::time_point now)
      : rate_(rate), burst_(static_cast<double>(burst)), tokens_(static_cast<double>(burst)), last_(now) {}
  bool Allow(Clock::time_point now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

struct clientRateLimiter {
  TokenBucket limiter;
  Clock::time_point seen;
};

// A table of buckets by key. Entries idle for 10 minutes are swept, at most once a minute, by the calls
// themselves, so the table holds only keys seen recently.
class LimiterTable {
 public:
  bool Allow(std::string_view key, std::int64_t burst, double rate, Clock::time_point now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, clientRateLimiter> entries_;
  Clock::time_point lastSweep_{};  // the zero time, so the first use sweeps
};

extern LimiterTable sshStartLimiters;
extern LimiterTable rejectionLogClients;

bool allowClientEvent(LimiterTable& table, std::string_view key, std::int64_t burst, double rate,
                      Clock::time_point now = Clock::now());

// At most 2 records of a kind in a burst then one per 5 seconds, and one per 30 seconds for each kind and
// client address.
bool shouldLogRejection(std::string_view kind, std::string_view address, Clock::time_point now = Clock::now());

// Drops all throttle state (tests).
void resetRejectionLogForTests();

}  // namespace sshtunnel
