/*
 * Checks how BoundedQueue behaves when full, closed, cancelled, destroyed and shared between
 * threads. Apart from the first test, which needs no event loop, each test spawns its coroutines
 * and then calls run(), which executes them and returns before the locals they capture by
 * reference go away. All but the last use one thread, which makes the order of steps repeatable.
 */
#include "async/bounded_queue.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace channel_errc = asio::experimental::error;

TEST(BoundedQueueTest, TrySendStopsAtCapacityAndKeepsTheRefusedValue) {
  asio::io_context io;
  BoundedQueue<std::unique_ptr<int>> q(io.get_executor(), 2);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  auto c = std::make_unique<int>(3);
  EXPECT_TRUE(q.try_send(std::move(a)));
  EXPECT_TRUE(q.try_send(std::move(b)));
  // std::move is only a cast, so `c` keeps its value as long as the queue does not move from it on
  // refusal.
  EXPECT_FALSE(q.try_send(std::move(c)));
  ASSERT_NE(c, nullptr) << "a refused value must not be consumed";
  EXPECT_EQ(*c, 3);
  EXPECT_EQ(q.size(), 2u);
  q.close();
  EXPECT_FALSE(q.try_send(std::move(c)));
  EXPECT_NE(c, nullptr);
}

// Capacity one: the second send waits until the receiver takes the first element.
TEST(BoundedQueueTest, SenderWaitsForRoom) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 1);
  std::vector<std::string> events;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
          auto [ec] = co_await q.async_send(i);
          EXPECT_FALSE(ec);
          events.push_back("sent " + std::to_string(i));
        }
        // The receiver loops until it sees an error, so this close is what ends it. Element 3 must
        // still be delivered first.
        q.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, v] = co_await q.async_receive();
          if (ec) {
            EXPECT_EQ(ec, channel_errc::channel_closed);
            events.push_back("closed");
            co_return;
          }
          events.push_back("got " + std::to_string(v));
        }
      },
      asio::detached);
  io.run();

  // Every send completes only once there was room; the receiver sees every element before the end.
  const std::vector<std::string> want = {"sent 1", "got 1", "sent 2", "got 2", "sent 3", "got 3", "closed"};
  EXPECT_EQ(events, want);
}

// Two of four places are free, so the late send can only fail because the queue is closed. Of the
// three receives, the first two return the stored elements and the third the error.
TEST(BoundedQueueTest, CloseLetsReceiversDrainThenReportsClosed) {
  asio::io_context io;
  BoundedQueue<std::string> q(io.get_executor(), 4);
  ASSERT_TRUE(q.try_send(std::string("a")));
  ASSERT_TRUE(q.try_send(std::string("b")));
  q.close();
  EXPECT_FALSE(q.is_open());

  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        auto [send_ec] = co_await q.async_send("late");
        got.push_back("send: " + send_ec.message());
        for (int i = 0; i < 3; ++i) {
          auto [ec, v] = co_await q.async_receive();
          got.push_back(ec ? "error: " + ec.message() : v);
        }
        co_return got;
      },
      asio::use_future);
  // Has to come before result.get(): this thread is the only one running the coroutine, and
  // waiting on the future first would block forever.
  io.run();
  const std::string closed = error_code(channel_errc::channel_closed).message();
  EXPECT_EQ(result.get(), (std::vector<std::string>{"send: " + closed, "a", "b", "error: " + closed}));
}

TEST(BoundedQueueTest, CloseWakesWaitingReceiversAndSenders) {
  asio::io_context io;
  BoundedQueue<int> empty(io.get_executor(), 1);
  BoundedQueue<int> full(io.get_executor(), 1);
  // Fills the single place, so that the send of 2 below has to wait, while the receive on the
  // other queue waits for lack of an element.
  ASSERT_TRUE(full.try_send(1));
  error_code receive_ec, send_ec;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, v] = co_await empty.async_receive();
        receive_ec = ec;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await full.async_send(2);
        send_ec = ec;
      },
      asio::detached);
  // Spawned last, so both waiters are already suspended when the queues close.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        empty.close();
        full.close();
        // Makes the lambda a coroutine, as its body has no co_await.
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(receive_ec, channel_errc::channel_closed);
  EXPECT_EQ(send_ec, channel_errc::channel_closed);
}

// A receive that loses a race is withdrawn: the next element goes to the next receiver, not into the void.
TEST(BoundedQueueTest, CancelledReceiveDoesNotSwallowAnElement) {
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 1);
  auto result = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        // The || operator cancels the loser and yields a variant. The queue is empty, so the timer
        // wins and the index is 1.
        auto r = co_await (q.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        // Had the cancelled receive stayed registered, it would take the 42 and the receive below
        // would wait for good.
        EXPECT_TRUE(q.try_send(42));
        auto [ec, v] = co_await q.async_receive();
        EXPECT_FALSE(ec);
        co_return v;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 42);
}

TEST(BoundedQueueTest, DestroyingTheQueueAbortsWaiters) {
  asio::io_context io;
  auto q = std::make_unique<BoundedQueue<int>>(io.get_executor(), 1);
  error_code got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, v] = co_await q->async_receive();
        got = ec;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Destroys the queue under a suspended receive, which must end with operation_aborted, not
        // with the channel_closed that close() gives. The receiver does not touch `q` after
        // resuming.
        q.reset();
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, asio::error::operation_aborted);
}

// Several producers and consumers on several threads: every element arrives exactly once.
TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 500;
  asio::io_context io;
  BoundedQueue<int> q(io.get_executor(), 8);
  // Sized up front, as atomics cannot be moved by a growing vector.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> producers_left{kProducers};

  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            // Gives each element its own slot in `seen`: producer 0 sends 0 to 499, and producer 3
            // ends at 3 * 500 + 499 = 1999, the last index.
            auto [ec] = co_await q.async_send(p * kPerProducer + i);
            EXPECT_FALSE(ec);
          }
          // fetch_sub returns the value before the decrement, so 1 marks the last producer.
          // Closing any earlier would make the sends of the others fail.
          if (producers_left.fetch_sub(1) == 1) q.close();
        },
        asio::detached);
  }
  for (int c = 0; c < kConsumers; ++c) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, v] = co_await q.async_receive();
            if (ec) co_return;
            seen[v].fetch_add(1);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&io] { io.run(); });
  // The main thread joins in as the fourth runner. Each coroutine has its own strand, so different
  // ones really do use the queue in parallel.
  io.run();
  for (auto& t : pool) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "element " << i;
}

}  // namespace
}  // namespace async
