/*
 * Parses the list of exempt addresses and ranges, and keeps a growing penalty for each address
 * that offends. Offend checks the exempt ranges first, then creates or extends the address's
 * entry; Refused only compares the time with the end stored there. An entry outlives its penalty
 * so that a repeat can be recognised, and goes only in a sweep, run when a new address meets a
 * full table. The mutex guards the table.
 */
#include "sshtunnel/admission/penalty.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <memory>

namespace sshtunnel {
namespace {

namespace ip = boost::asio::ip;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

base::Result<AddressRanges> AddressRanges::Parse(std::string_view text) {
  AddressRanges out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string entry(trim(text.substr(0, comma)));
    // Without a comma the entry was all that remained, and emptying the text ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    boost::system::error_code ec;
    if (entry.find('/') == std::string::npos) {
      const ip::address a = ip::make_address(entry, ec);
      if (ec) return base::Error("invalid address " + entry);
      if (a.is_v4()) {
        out.ranges_.emplace_back(ip::network_v4(a.to_v4(), 32));
      } else {
        out.ranges_.emplace_back(ip::network_v6(a.to_v6(), 128));
      }
      continue;
    }
    if (entry.find(':') == std::string::npos) {
      const auto net = ip::make_network_v4(entry, ec);
      if (ec) return base::Error("invalid address range " + entry);
      out.ranges_.emplace_back(net.canonical());
    } else {
      const auto net = ip::make_network_v6(entry, ec);
      if (ec) return base::Error("invalid address range " + entry);
      out.ranges_.emplace_back(net.canonical());
    }
  }
  return out;
}

bool AddressRanges::Contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(address), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  for (const auto& range : ranges_) {
    if (const auto* v4 = std::get_if<ip::network_v4>(&range)) {
      if (a.is_v4() && ip::network_v4(a.to_v4(), v4->prefix_length()).canonical() == *v4) return true;
    } else if (const auto* v6 = std::get_if<ip::network_v6>(&range)) {
      if (a.is_v6() && ip::network_v6(a.to_v6(), v6->prefix_length()).canonical() == *v6) return true;
    }
  }
  return false;
}

bool PenaltyBox::Refused(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return false;
  auto it = entries_.find(std::string(address));
  return it != entries_.end() && now < it->second.until;
}

std::chrono::nanoseconds PenaltyBox::Offend(std::string_view address, Clock::time_point now) {
  if (exempt_.Contains(address)) return std::chrono::nanoseconds::zero();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) sweep(now);
    if (entries_.size() >= kMaxEntries) return std::chrono::nanoseconds::zero();
    // A zero last penalty marks a new entry, so the repeat test below fails and the first penalty
    // applies.
    it = entries_.emplace(std::string(address), Entry{now, std::chrono::nanoseconds::zero()}).first;
  }
  Entry& e = it->second;
  // Remembered for one penalty's length after it ended: offending again in that time doubles it.
  const bool repeat = e.last.count() > 0 && now < e.until + e.last;
  const auto penalty = repeat ? std::min(e.last * 2, kMaxPenalty) : kFirstPenalty;
  // A penalty still running is extended, not restarted. Offences at 0 s and 5 s give 15 s, then 30
  // s more, ending at 45 s; had the second come at 20 s, it would end at 50 s.
  e.until = std::max(e.until, now) + penalty;
  e.last = penalty;
  return penalty;
}

std::size_t PenaltyBox::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void PenaltyBox::sweep(Clock::time_point now) {
  // The same limit as the repeat test in Offend, so a sweep never forgets an address whose next
  // offence would still double.
  std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.until + kv.second.last; });
}

}  // namespace sshtunnel
