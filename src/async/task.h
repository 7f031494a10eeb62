// Starting detached tasks and awaiting operations, spelled one way everywhere.
//
//   co_await timer.async_wait(async::use_tuple)     errors come back as values, never as exceptions
//   async::spawn(executor, loop(self), "name")      a detached task whose escaped exception is reported
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace async {

namespace asio = boost::asio;

// The completion token of every awaited operation: the result as a tuple whose first element is the error.
using TupleAwaitable = asio::as_tuple_t<asio::use_awaitable_t<>>;
inline constexpr TupleAwaitable use_tuple{};

// Where an exception that escaped a detached task goes: the program points it at its logger at start-up;
// until then it is written to standard error. A task that throws is a fault, and it must not vanish
// silently (a detached co_spawn would drop it).
using EscapeReporter = void (*)(std::string_view task, std::string_view what);

namespace detail {
inline std::atomic<EscapeReporter> escapeReporter{nullptr};
}

inline void setEscapeReporter(EscapeReporter reporter) { detail::escapeReporter.store(reporter); }

inline void reportEscaped(const char* task, const std::exception_ptr& e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  if (auto reporter = detail::escapeReporter.load()) {
    reporter(task, what);
  } else {
    std::fprintf(stderr, "task %s ended with an exception: %s\n", task, what.c_str());
  }
}

// Starts `work` (an awaitable, or a function returning one) as a detached task on `ex`. `task` names it in
// the report of an exception that escapes it; a string literal.
template <class Executor, class Work>
void spawn(Executor&& ex, Work&& work, const char* task) {
  asio::co_spawn(std::forward<Executor>(ex), std::forward<Work>(work), [task](std::exception_ptr e) {
    if (e) reportEscaped(task, e);
  });
}

}  // namespace async
