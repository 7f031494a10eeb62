/*
 * Checks a one-shot completion signal shared by its copies: firing through one copy shows through
 * the other, wakes a waiter there and runs the registered action a single time. The waits run in a
 * coroutine on a private io_context, and its result comes back through a future.
 */
#include "async/completion.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace async {
namespace {

template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return result.get();
}

TEST(CompletionTest, FiresOnceAndWakesWaitersThroughCopies) {
  Completion done;
  Completion copy = done;
  EXPECT_FALSE(copy.fired());
  int actions = 0;
  done.after_func([&] { ++actions; });
  auto woken = run([](Completion copy, Completion done) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Posted rather than called directly, so on this single-threaded loop the first wait is
    // already pending when the signal fires.
    asio::post(ex, [done]() mutable {
      EXPECT_TRUE(done.fire());
      EXPECT_FALSE(done.fire());
    });
    auto [ec1] = co_await copy.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec2] = co_await copy.async_wait(asio::as_tuple(asio::use_awaitable));  // already fired
    co_return (ec1 ? 0 : 1) + (ec2 ? 0 : 1);
  }(copy, done));
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(done.fired());
  EXPECT_EQ(actions, 1);
  EXPECT_TRUE(done == copy);
  EXPECT_FALSE(done == Completion());
}

}  // namespace
}  // namespace async
