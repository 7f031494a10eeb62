#include "sshtunnel/cluster/log_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using sshtunnel::cluster::LogBudget;
using namespace std::chrono_literals;

// Two lines per 10 s: the rest of a window is left out, and the first line of a later window says how
// many were.
TEST(LogBudgetTest, LeavesOutLinesBeyondTheWindowsBudgetAndCountsThem) {
  LogBudget budget(2, 10s);
  const LogBudget::Clock::time_point t0{std::chrono::hours(1)};
  const struct {
    LogBudget::Clock::duration at;
    std::optional<std::int64_t> want;
  } cases[] = {
      {0s, 0}, {1s, 0}, {2s, std::nullopt}, {9s, std::nullopt}, {10s, 2}, {11s, 0}, {12s, std::nullopt}, {30s, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budget.take(t0 + c.at), c.want) << std::chrono::duration_cast<std::chrono::seconds>(c.at).count();
  }
}

}  // namespace
