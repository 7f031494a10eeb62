// Test plumbing for listeners: an io_context run by two threads (as the server runs it), and blocking
// client-side checks with a time limit, so a broken listener fails a test instead of hanging it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testio {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class IoThreads {
 public:
  IoThreads() {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        io.run();
        std::lock_guard lock(mu_);
        ++exited_;
        cv_.notify_all();
      });
    }
  }
  ~IoThreads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs a coroutine on the io_context and returns its result.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto result = asio::co_spawn(io, std::move(body), asio::use_future);
    if (result.wait_for(10s) != std::future_status::ready) {
      std::fprintf(stderr, "coroutine did not finish within 10 s\n");
      std::abort();
    }
    return result.get();
  }

  // Whether every task on the io_context ends within `limit` once nothing else keeps it busy.
  bool runsOutOfWork(std::chrono::milliseconds limit) {
    work_.reset();
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return exited_ == static_cast<int>(threads_.size()); });
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  int exited_ = 0;
};

// Waits up to `limit` for the peer to end the connection: "closed" (end of stream or reset), "data" when
// bytes arrive instead, "open" when nothing happens in time.
inline std::string awaitClose(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (n == 0) return "open";
  if (n < 0) return "poll failed";
  char c;
  const auto got = ::recv(fd, &c, 1, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno == ECONNRESET)) return "closed";
  return got > 0 ? "data" : "recv failed";
}

}  // namespace testio
