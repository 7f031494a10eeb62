/*
 * Checks what happens when a spawned coroutine throws: the installed reporter receives the task's
 * name and the exception's text, while another task on the same io_context still runs to its end.
 */
#include "async/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace async {
namespace {

std::vector<std::string> reports;

void record(std::string_view task, std::string_view what) { reports.push_back(std::string(task) + ": " + std::string(what)); }

TEST(TaskTest, AnExceptionEscapingASpawnedTaskIsReportedWithTheTasksName) {
  reports.clear();
  setEscapeReporter(record);
  asio::io_context io;
  bool finished = false;
  spawn(io, []() -> asio::awaitable<void> { throw std::runtime_error("broken invariant"); }, "failing task");
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // No expiry is set, so it stays at the clock's epoch, already past. The wait completes
        // without error and `finished` becomes true.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto [ec] = co_await timer.async_wait(use_tuple);  // an error comes back as a value
        finished = !ec;
      },
      "quiet task");
  io.run();
  setEscapeReporter(nullptr);
  EXPECT_TRUE(finished);
  EXPECT_EQ(reports, std::vector<std::string>{"failing task: broken invariant"});
}

}  // namespace
}  // namespace async
