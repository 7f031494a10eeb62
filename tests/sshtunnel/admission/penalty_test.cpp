#include "sshtunnel/admission/penalty.h"

#include <gtest/gtest.h>

#include <string>

namespace sshtunnel {
namespace {

using namespace std::chrono_literals;
using Clock = PenaltyBox::Clock;

TEST(AddressRangesTest, ParseAndContain) {
  auto ranges = AddressRanges::Parse(" 10.0.0.0/8, 192.0.2.7 ,,2001:db8::/32, ::1 ");
  ASSERT_TRUE(ranges.has_value()) << ranges.error().message();
  const struct {
    const char* address;
    bool in;
  } cases[] = {
      {"10.1.2.3", true},        {"11.0.0.1", false},         {"192.0.2.7", true},  {"192.0.2.8", false},
      {"2001:db8:1::5", true},   {"2001:db9::1", false},      {"::1", true},        {"::ffff:10.9.9.9", true},
      {"not an address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges->Contains(c.address), c.in) << c.address;

  // A range written with host bits set still means its network.
  auto loose = AddressRanges::Parse("127.0.0.9/24");
  ASSERT_TRUE(loose.has_value());
  EXPECT_TRUE(loose->Contains("127.0.0.200"));

  EXPECT_TRUE(AddressRanges::Parse("").value().empty());
  for (const char* bad : {"10.0.0.0/33", "example.com", "10.0.0.0/x", "1.2.3.4, fe80::/200"}) {
    auto r = AddressRanges::Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST(PenaltyBoxTest, PenaltiesDoubleWhileTheSourceKeepsOffendingAndStartOverAfterAQuietSpell) {
  PenaltyBox box;
  const auto t0 = Clock::now();
  EXPECT_FALSE(box.Refused("192.0.2.1", t0));
  EXPECT_EQ(box.Offend("192.0.2.1", t0), 15s);
  EXPECT_TRUE(box.Refused("192.0.2.1", t0 + 14s));
  EXPECT_FALSE(box.Refused("192.0.2.2", t0 + 1s)) << "other addresses are not touched";
  EXPECT_FALSE(box.Refused("192.0.2.1", t0 + 15s));

  // Offending again soon after the penalty ended doubles it, up to ten minutes.
  auto t = t0 + 16s;
  std::chrono::nanoseconds expected = 30s;
  for (int i = 0; i < 8; ++i) {
    const auto penalty = box.Offend("192.0.2.1", t);
    EXPECT_EQ(penalty, expected) << i;
    t += penalty + 1s;
    expected = std::min<std::chrono::nanoseconds>(expected * 2, 10min);
  }
  EXPECT_EQ(box.Offend("192.0.2.1", t), 10min);

  // A source that stays quiet for a penalty's length after the last one ended starts over.
  EXPECT_EQ(box.Offend("192.0.2.1", t + 10min + 10min + 1s), 15s);
}

TEST(PenaltyBoxTest, ExemptRangesAreNeverPenalised) {
  PenaltyBox box(AddressRanges::Parse("127.0.0.0/8").value());
  const auto now = Clock::now();
  EXPECT_EQ(box.Offend("127.0.0.5", now), 0s);
  EXPECT_FALSE(box.Refused("127.0.0.5", now));
  EXPECT_EQ(box.Offend("192.0.2.1", now), 15s);
}

TEST(PenaltyBoxTest, TableStaysBoundedAndForgetsExpiredEntries) {
  PenaltyBox box;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < PenaltyBox::kMaxEntries; ++i) box.Offend("k" + std::to_string(i), t0);
  EXPECT_EQ(box.size(), PenaltyBox::kMaxEntries);
  // Full of live penalties: a new source is not recorded (and so not refused).
  EXPECT_EQ(box.Offend("new", t0 + 1s), 0s);
  EXPECT_FALSE(box.Refused("new", t0 + 1s));
  // Once the old entries have expired and been forgotten, there is room again.
  EXPECT_EQ(box.Offend("new", t0 + 31s), 15s);
  EXPECT_EQ(box.size(), 1u);
}

}  // namespace
}  // namespace sshtunnel
