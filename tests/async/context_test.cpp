/*
 * Exercises a tree of contexts that carry typed values and pass cancellation from parent to
 * descendants. Lookups climb towards the root, while a cancel travels downwards, running
 * registered actions and completing pending waits. Further tests cover lifetime, re-entrancy and
 * the race between withdrawing an action and cancelling. The coroutine tests go through a helper
 * that drives a fresh io_context until it runs out of work, then hands back the coroutine's
 * result.
 */
#include "async/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Keys are tag types: the key type itself selects the entry, and its nested `type` is the type of
// the stored value, so a lookup needs no cast.
struct UserKey {
  using type = std::string;
};
struct LimitKey {
  using type = int;
};

// Runs the coroutine on a fresh io_context (with `threads` threads) and returns its result.
template <class T>
T run(std::function<asio::awaitable<T>()> body, int threads = 1) {
  asio::io_context io;
  // A coroutine made from a lambda reaches its captures through the lambda object. `body` is a
  // parameter of this function and so outlives the coroutine it creates here.
  auto result = asio::co_spawn(io, body(), asio::use_future);
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is a runner too: threads = 2 adds one pool thread. The
  // coroutine must be spawned before this, since run() returns at once when there is no work.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  // Rethrows an exception that escaped the coroutine, so it surfaces in the test that called this.
  return result.get();
}

TEST(ContextTest, ValuesAreFoundUpTheChainAndNearestWins) {
  auto root = Context::with_value<UserKey>(Context::background(), "alice");
  auto mid = Context::with_cancel(root);
  auto limited = Context::with_value<LimitKey>(mid, 3);
  auto shadowed = Context::with_value<UserKey>(limited, "bob");

  // `limited` itself holds just a LimitKey, so this lookup climbs past it and `mid` to `root`. A
  // miss is a null pointer, hence the ASSERT before the dereferences below.
  ASSERT_NE(limited->value<UserKey>(), nullptr);
  EXPECT_EQ(*limited->value<UserKey>(), "alice");
  EXPECT_EQ(*limited->value<LimitKey>(), 3);
  EXPECT_EQ(*shadowed->value<UserKey>(), "bob");
  EXPECT_EQ(*root->value<UserKey>(), "alice") << "a child's value must not leak upwards";
  EXPECT_EQ(root->value<LimitKey>(), nullptr);
  EXPECT_EQ(Context::background()->value<UserKey>(), nullptr);
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto parent = Context::with_cancel(Context::background());
  auto child = Context::with_cancel(parent);
  auto sibling = Context::with_cancel(parent);
  auto grandchild = Context::with_value<LimitKey>(child, 1);

  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());

  parent->cancel();
  EXPECT_TRUE(sibling->done());
  EXPECT_EQ(parent->err().message(), "context canceled");
  EXPECT_EQ(Context::with_cancel(Context::background())->err().message(), "");

  // A child of a cancelled parent starts cancelled.
  EXPECT_TRUE(Context::with_cancel(parent)->done());
}

TEST(ContextTest, BackgroundIsNeverCancelled) {
  auto bg = Context::background();
  bg->cancel();
  EXPECT_FALSE(bg->done());
  bool ran = false;
  // Cancelling the background left it live, so the action is stored instead of being run on the
  // spot. The first stop therefore withdraws it and reports true; the second finds nothing left to
  // withdraw.
  Stop stop = bg->after_func([&] { ran = true; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  EXPECT_FALSE(ran);
}

TEST(ContextTest, ParentDoesNotKeepChildrenAlive) {
  auto parent = Context::with_cancel(Context::background());
  std::weak_ptr<Context> dropped;
  std::weak_ptr<Context> cancelled;
  {
    auto a = Context::with_cancel(parent);
    auto b = Context::with_cancel(parent);
    // One child is cancelled before its last reference goes and the other is not, which covers
    // both states in which a child can leave a living parent.
    b->cancel();
    dropped = a;
    cancelled = b;
  }
  EXPECT_TRUE(dropped.expired());
  EXPECT_TRUE(cancelled.expired());
  parent->cancel();  // must not touch the destroyed children
  EXPECT_TRUE(parent->done());
}

TEST(ContextTest, AfterFuncRunsOnceOnCancel) {
  auto ctx = Context::with_cancel(Context::background());
  int runs = 0;
  Stop stop = ctx->after_func([&] { ++runs; });
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(stop()) << "the action already ran";
}

TEST(ContextTest, AfterFuncOnCancelledContextRunsAtOnce) {
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  int runs = 0;
  Stop stop = ctx->after_func([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(stop());
}

TEST(ContextTest, StopWithdrawsTheActionAndReleasesItsCaptures) {
  auto ctx = Context::with_cancel(Context::background());
  auto resource = std::make_shared<int>(7);
  int runs = 0;
  Stop stop = ctx->after_func([&runs, resource] { ++runs; });
  // One reference is the local variable and one the lambda's capture, which makes 2. Stopping must
  // bring it down to 1 although `ctx`, `stop` and `copy` are all still alive.
  EXPECT_EQ(resource.use_count(), 2);
  Stop copy = stop;
  EXPECT_TRUE(copy());
  EXPECT_FALSE(stop()) << "a second stop, through any copy, reports false";
  EXPECT_EQ(resource.use_count(), 1) << "a withdrawn action must not keep its captures";
  ctx->cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, ActionsRunInRegistrationOrderAfterTheLockIsReleased) {
  auto ctx = Context::with_cancel(Context::background());
  std::vector<int> order;
  ctx->after_func([&] {
    order.push_back(1);
    // Re-entering the context from an action must not deadlock.
    EXPECT_TRUE(ctx->done());
    // The context is already done, so this action runs inside the registering call, before the
    // outer action returns and before the second one gets its turn: 1, 3, 2.
    ctx->after_func([&] { order.push_back(3); });
  });
  ctx->after_func([&] { order.push_back(2); });
  ctx->cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

// A context may be owned by one of its own actions (a forward whose cleanup holds it): cancelling then
// destroys it from inside its own cancel().
TEST(ContextTest, AnActionMayReleaseTheLastReference) {
  auto parent = Context::with_cancel(Context::background());
  auto ctx = Context::with_cancel(parent);
  Context* raw = ctx.get();
  std::weak_ptr<Context> watch = ctx;
  // Moves the sole owning reference into the holder, which the action below captures. From here
  // the context can be reached just through `raw`, which owns nothing.
  auto holder = std::make_shared<std::shared_ptr<Context>>(std::move(ctx));
  raw->after_func([holder] { holder->reset(); });
  // Leaves the registered action's capture as the last thing keeping the context alive. The cancel
  // that follows runs that action, so `raw` dangles afterwards and must not be used again.
  holder.reset();
  raw->cancel();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(parent->done());
}

// Stops racing with a cancel on another thread: for each action exactly one of "it ran" and "its stop
// returned true" holds. Both threads spin on a flag rather than block, so they really start together.
TEST(ContextTest, StopAndCancelRaceExactlyOnce) {
  constexpr int kRounds = 200;
  constexpr int kActions = 256;
  for (int round = 0; round < kRounds; ++round) {
    // Cancellation is permanent, so each round needs a new pair of contexts.
    auto parent = Context::with_cancel(Context::background());
    auto ctx = Context::with_cancel(parent);
    std::vector<std::atomic<int>> ran(kActions);
    std::vector<std::atomic<int>> stopped(kActions);
    std::vector<Stop> stops;
    for (int i = 0; i < kActions; ++i) stops.push_back(ctx->after_func([&ran, i] { ran[i].fetch_add(1); }));

    std::atomic<int> ready{0};
    auto start_together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
    };
    // Backwards, towards the actions the cancelling thread runs first, so the two meet midway.
    std::thread stopper([&] {
      start_together();
      for (int i = kActions - 1; i >= 0; --i) {
        if (stops[i]()) stopped[i].fetch_add(1);
      }
    });
    // Alternately through the context itself and through its parent.
    std::thread canceller([&] {
      start_together();
      (round % 2 == 0 ? ctx : parent)->cancel();
    });
    stopper.join();
    canceller.join();

    for (int i = 0; i < kActions; ++i) {
      // A sum of 0 would mean a lost action, and 2 an action that ran although its stop claimed to
      // have withdrawn it. Both threads are joined, so the counts are final.
      ASSERT_EQ(ran[i].load() + stopped[i].load(), 1)
          << "round " << round << " action " << i << ": ran " << ran[i] << ", stopped " << stopped[i];
    }
    // Every stop after the race reports false: the action either ran or was already withdrawn.
    for (const Stop& stop : stops) ASSERT_FALSE(stop());
  }
}

TEST(ContextTest, AsyncWaitCompletesOnCancel) {
  auto ctx = Context::with_cancel(Context::background());
  auto ec = run<error_code>([ctx]() -> asio::awaitable<error_code> {
    auto ex = co_await asio::this_coro::executor;
    // The canceller runs after this coroutine has started waiting.
    asio::post(ex, [ctx] { ctx->cancel(); });
    // Cancellation is what this wait is for, so it completes without an error. as_tuple returns
    // the code as a value; plain use_awaitable would throw on failure.
    auto [ec] = co_await ctx->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ContextTest, AsyncWaitOnCancelledContextCompletesAtOnce) {
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  auto ec = run<error_code>([ctx]() -> asio::awaitable<error_code> {
    auto [ec] = co_await ctx->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  EXPECT_FALSE(ec);
}

TEST(ContextTest, AsyncWaitWakesWhenAnAncestorIsCancelledFromAnotherThread) {
  auto parent = Context::with_cancel(Context::background());
  auto child = Context::with_value<LimitKey>(Context::with_cancel(parent), 1);
  std::thread canceller;
  auto ec = run<error_code>(
      [&]() -> asio::awaitable<error_code> {
        // Nothing orders this cancel against the wait below: it may land before, during or after
        // the waiter is registered, and each case must end in the same successful completion.
        canceller = std::thread([parent] { parent->cancel(); });
        auto [ec] = co_await child->async_wait(asio::as_tuple(asio::use_awaitable));
        co_return ec;
      },
      2);
  // The thread is started inside the coroutine but joined here, because destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  EXPECT_FALSE(ec);
  EXPECT_TRUE(child->done());
}

TEST(ContextTest, AsyncWaitLosingARaceIsWithdrawn) {
  auto ctx = Context::with_cancel(Context::background());
  auto which = run<std::size_t>([ctx]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    // The first operation to succeed decides the result and the other is cancelled. The index
    // follows operand order: 0 for the context, 1 for the timer.
    auto r = co_await (ctx->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u) << "the timer should win";
  EXPECT_FALSE(ctx->done());
  // The withdrawn waiter is gone: cancelling now has nobody to wake (and the io_context is gone).
  ctx->cancel();
}

TEST(ContextTest, AsyncWaitWinningARaceCancelsTheOther) {
  auto ctx = Context::with_cancel(Context::background());
  auto which = run<std::size_t>([ctx]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    // Far too long to win. The combined wait also needs the loser to finish, so without its
    // cancellation this test would sit here for an hour.
    asio::steady_timer timer(ex, 1h);
    asio::post(ex, [ctx] { ctx->cancel(); });
    auto r = co_await (ctx->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 0u);
}

TEST(ContextTest, DestroyingAContextAbortsItsWaiters) {
  auto ctx = Context::with_cancel(Context::background());
  // `ctx` is captured by reference so that the posted reset drops the last owner. A copy in the
  // lambda would keep the context alive and the wait would never complete.
  auto ec = run<error_code>([&ctx]() -> asio::awaitable<error_code> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&ctx] { ctx.reset(); });
    auto [ec] = co_await ctx->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  // The error distinguishes a context that was destroyed from one that was cancelled, which
  // completes the wait with no error.
  EXPECT_EQ(ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace async
