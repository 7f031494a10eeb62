/*
 * Races eight threads through one run-once object and checks that the action runs a single time,
 * that one caller is told it ran it, and that no caller returns before it has finished.
 */
#include "async/run_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace async {
namespace {

TEST(RunOnceTest, ExactlyOneCallerRunsIt) {
  RunOnce once;
  std::atomic<int> runs{0};
  std::atomic<int> true_returns{0};
  std::vector<std::thread> threads;
  std::barrier start(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (once([&] { runs.fetch_add(1); })) true_returns.fetch_add(1);
      // Whoever returns has seen the action finish.
      EXPECT_EQ(runs.load(), 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(true_returns.load(), 1);
  EXPECT_TRUE(once.done());
  EXPECT_FALSE(once([] {}));
}

}  // namespace
}  // namespace async
