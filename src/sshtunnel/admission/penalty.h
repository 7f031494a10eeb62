// Penalties per client address. A connection that holds admission capacity until one of the absolute
// deadlines cuts it (the identification line's total time, or the login grace time) is what a slot holder
// does; its address is then refused new connections for a while, so that reconnecting cannot keep the
// slots. The first penalty lasts 15 s; an address that offends again within one penalty's length after
// the last one ended gets twice the last, up to 10 minutes. Exempt ranges are never penalised.
#pragma once

#include "base/error.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace sshtunnel {

// Addresses and CIDR ranges, IPv4 and IPv6.
class AddressRanges {
 public:
  // "10.0.0.0/8, 192.0.2.7, ::1/128": comma-separated, blanks around entries ignored, empty = none.
  static base::Result<AddressRanges> Parse(std::string_view text);
  bool Contains(std::string_view address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>> ranges_;
};

class PenaltyBox {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kFirstPenalty = std::chrono::seconds(15);
  static constexpr std::chrono::nanoseconds kMaxPenalty = std::chrono::minutes(10);
  // Addresses remembered at most; beyond it the expired entries are swept, and if none were, the new
  // offence is not recorded (a flood of distinct addresses cannot grow the table without bound).
  static constexpr std::size_t kMaxEntries = 65536;

  explicit PenaltyBox(AddressRanges exempt = {}) : exempt_(std::move(exempt)) {}

  // Whether connections from the address are refused at this moment.
  bool Refused(std::string_view address, Clock::time_point now = Clock::now());
  // Records an offence and returns the penalty it brought (zero for an exempt address, or when the table
  // is full).
  std::chrono::nanoseconds Offend(std::string_view address, Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Entry {
    Clock::time_point until;
    std::chrono::nanoseconds last;
  };
  void sweep(Clock::time_point now);

  AddressRanges exempt_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace sshtunnel
