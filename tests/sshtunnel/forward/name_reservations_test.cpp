/*
 * Checks the table that holds a released name for the identity that had it, so that others are
 * refused until the time runs out. Keep records a key, an identity and a duration, KeptForAnother
 * asks whether somebody else's claim stands in the way, and size shows which entries have been
 * dropped. The tests pass the time in themselves, so nothing waits on a real clock.
 */
#include "sshtunnel/forward/name_reservations.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using sshtunnel::NameReservations;

TEST(NameReservations, KeptForItsHolderOnlyAndOnlyForTheTime) {
  NameReservations table;
  const auto t0 = NameReservations::Clock::time_point{} + 1h;
  table.Keep("host a.example.com", "alice", 10min, t0);

  struct Case {
    const char* what;
    std::string key;
    std::string identity;
    NameReservations::Clock::time_point at;
    bool kept;
  } cases[] = {
      {"another identity within the time", "host a.example.com", "bob", t0 + 9min, true},
      {"no identity is another identity", "host a.example.com", "", t0, true},
      {"the holder itself", "host a.example.com", "alice", t0 + 1min, false},
      {"another name", "host b.example.com", "bob", t0, false},
      {"the same text as another kind", "alias a.example.com", "bob", t0, false},
      {"once the time has passed", "host a.example.com", "bob", t0 + 10min, false},
  };
  // The cases share one table and run in order. The expiry case has to stay last, because its
  // lookup at t0 + 10min drops the entry that the earlier cases depend on.
  for (const auto& c : cases) EXPECT_EQ(table.KeptForAnother(c.key, c.identity, c.at), c.kept) << c.what;
  EXPECT_EQ(table.size(), 0u) << "an expired entry is dropped when found";
}

TEST(NameReservations, NothingKeptWithoutIdentityOrTimeAndALaterReleaseRenews) {
  NameReservations table;
  const auto t0 = NameReservations::Clock::time_point{} + 1h;
  table.Keep("port 2000", "", 10min, t0);
  table.Keep("port 2001", "alice", 0s, t0);
  EXPECT_EQ(table.size(), 0u);

  table.Keep("port 2002", "alice", 10min, t0);
  table.Keep("port 2002", "bob", 10min, t0 + 5min);  // bob held it after alice's time and let it go
  EXPECT_FALSE(table.KeptForAnother("port 2002", "bob", t0 + 6min));
  EXPECT_TRUE(table.KeptForAnother("port 2002", "alice", t0 + 6min));

  // Entries nobody asks about again are swept by later calls, so the table does not grow for good.
  for (int i = 0; i < 100; ++i) table.Keep("port " + std::to_string(3000 + i), "carol", 1min, t0);
  // By t0 + 1h the hundred one-minute entries are over, and so is bob's port 2002, which ran until
  // t0 + 15min, leaving just port 9.
  table.Keep("port 9", "carol", 1min, t0 + 1h);
  EXPECT_EQ(table.size(), 1u);
}

TEST(NameReservations, KeysOfTheKindsNeverCollide) {
  EXPECT_NE(sshtunnel::hostNameKey("2000"), sshtunnel::portNameKey(2000));
  EXPECT_NE(sshtunnel::hostNameKey("x:22"), sshtunnel::aliasNameKey("x:22"));
}

}  // namespace
