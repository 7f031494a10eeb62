#include "sshtunnel/admission/rate_limit.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using sshtunnel::Clock;

TEST(TokenBucket, BurstThenRate) {
  const auto t0 = Clock::time_point{} + 1000s;
  sshtunnel::TokenBucket b(1.0, 8, t0);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(b.Allow(t0)) << i;
  EXPECT_FALSE(b.Allow(t0));
  EXPECT_FALSE(b.Allow(t0 + 999ms)) << "a refused event takes nothing, but a whole token is needed";
  EXPECT_TRUE(b.Allow(t0 + 1s));
  EXPECT_FALSE(b.Allow(t0 + 1s));
  EXPECT_TRUE(b.Allow(t0 + 1h));  // refills up to the burst only
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(b.Allow(t0 + 1h)) << i;
  EXPECT_FALSE(b.Allow(t0 + 1h));

  sshtunnel::TokenBucket unlimited(std::numeric_limits<double>::infinity(), 1, t0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.Allow(t0));
}

TEST(LimiterTable, SweepsIdleEntriesAndKeepsExistingBuckets) {
  sshtunnel::LimiterTable table;
  const auto t0 = Clock::time_point{} + 10000s;
  EXPECT_TRUE(table.Allow("a", 1, 0.001, t0));
  EXPECT_FALSE(table.Allow("a", 100, 1000, t0)) << "burst and rate apply only when the entry is created";
  EXPECT_TRUE(table.Allow("b", 1, 0.001, t0 + 30s));
  EXPECT_EQ(table.size(), 2u);
  // 'a' has been idle more than 10 minutes; the next call after a minute sweeps it.
  EXPECT_TRUE(table.Allow("b2", 1, 1, t0 + 601s));
  EXPECT_EQ(table.size(), 2u);  // a gone; b (seen at 30s) still young; b2 new
  EXPECT_TRUE(table.Allow("a", 1, 0.001, t0 + 602s)) << "a swept client starts with a full bucket";
}

TEST(RejectionLog, ThrottlesPerKindAndPerAddress) {
  sshtunnel::resetRejectionLogForTests();
  const auto t0 = Clock::now();
  int logged = 0;
  for (int i = 0; i < 100; ++i) logged += sshtunnel::shouldLogRejection("kind-a", "10.0.0.1", t0);
  EXPECT_EQ(logged, 1) << "one record per address per 30 s";
  EXPECT_TRUE(sshtunnel::shouldLogRejection("kind-b", "10.0.0.1", t0)) << "kinds are independent";
  // The kind's bucket (burst 2) was spent by the first two calls of kind-a, whatever the address check said.
  EXPECT_FALSE(sshtunnel::shouldLogRejection("kind-a", "10.0.0.2", t0));
  EXPECT_TRUE(sshtunnel::shouldLogRejection("kind-a", "10.0.0.2", t0 + 5s));
  EXPECT_FALSE(sshtunnel::shouldLogRejection("kind-a", "10.0.0.1", t0 + 10s)) << "address still within 30 s";
  EXPECT_TRUE(sshtunnel::shouldLogRejection("kind-a", "10.0.0.1", t0 + 31s));
}

}  // namespace
