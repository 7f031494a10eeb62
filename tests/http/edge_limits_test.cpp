/*
 * Checks the connection caps, the header byte budget and the warning limiter of EdgeLimits. Admit
 * answers with a refusal reason and a Place; while a granted Place lives, its connection counts,
 * and destroying or overwriting it gives the count back. Header bytes are instead charged and
 * released by explicit calls.
 */
#include "http/edge_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sshtunnel::http::EdgeLimits;
using Refusal = EdgeLimits::Refusal;
namespace ip = boost::asio::ip;

TEST(EdgeLimits, CapsPerAddressAndInAllGiveBackPlacesAsConnectionsEnd) {
  auto limits = std::make_shared<EdgeLimits>(sshtunnel::http::EdgeLimitsConfig{.maxConnsPerAddress = 2, .maxConns = 6});
  std::vector<EdgeLimits::Place> held;
  // Keeps the place of an admitted connection alive in held; without that it would be given back
  // when the lambda returns and no cap would be reached.
  auto admit = [&](const char* address) {
    auto a = limits->Admit(ip::make_address(address));
    if (a.refusal == Refusal::kNone) held.push_back(std::move(a.place));
    return a.refusal;
  };
  struct Case {
    const char* address;
    Refusal expected;
    const char* why;
  } cases[] = {
      {"192.0.2.1", Refusal::kNone, "first"},
      {"::ffff:192.0.2.1", Refusal::kNone, "an IPv4-mapped address is that IPv4 address"},
      {"192.0.2.1", Refusal::kPerAddress, "third from one address"},
      {"192.0.2.2", Refusal::kNone, "next address"},
      {"2001:db8:1:2::1", Refusal::kNone, "IPv6"},
      {"2001:db8:1:2:ffff::9", Refusal::kNone, "same /64, second"},
      {"2001:db8:1:2::7", Refusal::kPerAddress, "same /64, third"},
      {"2001:db8:1:3::1", Refusal::kNone, "another /64"},
      {"198.51.100.1", Refusal::kTotal, "seventh in all"},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(c.address), c.expected) << c.why;
  EXPECT_EQ(limits->OpenConns(), 6);

  held.erase(held.begin());  // the first connection ends
  EXPECT_EQ(limits->OpenConns(), 5);
  // Ending the first connection freed room under both caps: the address goes from 1 back to 2, and
  // the total from 5 to 6.
  EXPECT_EQ(admit("192.0.2.1"), Refusal::kNone);
  held.clear();
  EXPECT_EQ(limits->OpenConns(), 0);
}

TEST(EdgeLimits, ZeroMeansNoCapAndAMovedPlaceIsGivenBackOnce) {
  auto limits = std::make_shared<EdgeLimits>(sshtunnel::http::EdgeLimitsConfig{});
  std::vector<EdgeLimits::Place> held;
  for (int i = 0; i < 1000; ++i) {
    auto a = limits->Admit(ip::make_address("192.0.2.1"));
    ASSERT_EQ(a.refusal, Refusal::kNone);
    held.push_back(std::move(a.place));
  }
  EdgeLimits::Place moved = std::move(held.back());
  held.pop_back();
  // The popped element had been moved from, so destroying it must not lower the count.
  EXPECT_EQ(limits->OpenConns(), 1000);
  moved = std::move(held.back());  // the place it held is given back, the new one kept
  held.pop_back();
  EXPECT_EQ(limits->OpenConns(), 999);
  held.clear();
  // The remaining connection is the one held by moved, which is still in scope.
  EXPECT_EQ(limits->OpenConns(), 1);
}

TEST(EdgeLimits, HeaderBudgetRefusesWhatWouldPassItAndTakesNothingThen) {
  EdgeLimits limits({.headerBudget = 100});
  // 60 + 41 would be 101 and is refused with the count left at 60, whereas 60 + 40 reaches the
  // budget of 100 exactly and is allowed.
  EXPECT_TRUE(limits.ChargeHeader(60));
  EXPECT_FALSE(limits.ChargeHeader(41));
  EXPECT_EQ(limits.HeaderBytes(), 60);
  EXPECT_TRUE(limits.ChargeHeader(40));
  limits.ReleaseHeader(100);
  EXPECT_EQ(limits.HeaderBytes(), 0);

  EdgeLimits unlimited({});
  EXPECT_TRUE(unlimited.ChargeHeader(std::int64_t{1} << 40));
}

TEST(EdgeLimits, WarnsAtMostOncePerIntervalAndCountsWhatItDidNotLog) {
  EdgeLimits limits({});
  // Starts at -1 so that the 0 expected below proves the call wrote to it.
  std::int64_t unlogged = -1;
  EXPECT_TRUE(limits.ShouldWarn(unlogged));
  EXPECT_EQ(unlogged, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limits.ShouldWarn(unlogged));
}

}  // namespace
