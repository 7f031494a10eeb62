// Connection threads: a fixed set of io_contexts, each run by one thread of its own. Every accepted
// connection is placed on one of them (round robin) and stays there, so a connection's socket reads, its
// decryption, its channels' copies and its writes run back to back on one thread: an operation that
// completes at once continues on the same thread instead of being handed to another one, which is where a
// single io_context shared by several threads spent most of its time under load (a futex wake-up and a
// thread switch per completed read or write).
//
// A connection's executor is its context's own (accept_executor()), not a strand: one thread runs each
// context, so its handlers never run at once, and work from other threads (the plugin thread, closes,
// another context's connections) reaches a connection by posting to that context. A strand would only add
// a queue and a lock to every step, and would turn each call from a visitor into its tunnel's SSH
// connection on the same thread into two posts and a new coroutine instead of a direct call. (Without a
// pool, as in tests that run on a shared io_context, connections still get a strand each.)
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace async {

namespace asio = boost::asio;

class IoPool {
 public:
  explicit IoPool(unsigned threads);
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;
  // Stops and joins the threads.
  ~IoPool();

  // Starts one thread per context; idempotent.
  void start();
  // Stops every context; queued work is dropped. The threads end soon after; the destructor joins them.
  void stop();

  // The context for the next connection.
  asio::io_context& next();
  std::size_t size() const { return contexts_.size(); }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// The pool accepted connections are placed on; none by default (tests and tools), in which case they stay
// on their listener's io_context. Set once at start-up, before any listener accepts; the pool must outlive
// every connection.
void set_connection_pool(IoPool* pool);

// The executor of an accepted connection: the next context of the connection pool, or a new strand on the
// listener's executor when there is no pool.
asio::any_io_executor accept_executor(const asio::any_io_executor& listener_executor);

}  // namespace async
