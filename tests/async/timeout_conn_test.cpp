#include "async/timeout_conn.h"

#include "async/socket_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sshtunnel::util {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A loopback TCP connection whose server side is wrapped in a TimeoutConn; everything runs on one strand
// of an io_context driven by two threads.
class TimeoutConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket server(strand_);
    acceptor.accept(server);
    inner_ = new async::TcpStream(std::move(server));
    conn_ = std::make_unique<TimeoutConn>(std::unique_ptr<async::Stream>(inner_), 50ms, 50ms);
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto result = asio::co_spawn(strand_, std::move(body), asio::use_future);
    std::thread second([this] { io_.run(); });
    io_.run();
    second.join();
    io_.restart();
    return result.get();
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(strand_, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  tcp::socket client_{strand_};
  async::TcpStream* inner_ = nullptr;  // owned by conn_
  std::unique_ptr<TimeoutConn> conn_;
};

TEST_F(TimeoutConnTest, StalledReadTimesOutAndClosesTheConnection) {
  const auto started = Clock::now();
  auto got = run([&]() -> asio::awaitable<async::IoResult> {
    char buf[16];
    co_return co_await conn_->read_some(asio::buffer(buf));
  }());
  const auto waited = Clock::now() - started;
  EXPECT_EQ(got.ec, asio::error::timed_out) << got.ec.message();
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);

  // The peer sees the connection end.
  char buf[1];
  error_code ec;
  client_.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(TimeoutConnTest, ReadInTimeSucceedsAndLeavesNoDeadlineBehind) {
  auto got = run([&]() -> asio::awaitable<std::string> {
    std::string out;
    char buf[16];
    asio::write(client_, asio::buffer(std::string("hello")));
    auto r = co_await conn_->read_some(asio::buffer(buf));
    if (r.ec) co_return "first read: " + r.ec.message();
    out.append(buf, r.bytes);
    // Idle for longer than the timeout with nothing pending: the finished read's deadline must not fire.
    co_await pause(150ms);
    asio::write(client_, asio::buffer(std::string(" again")));
    r = co_await conn_->read_some(asio::buffer(buf));
    if (r.ec) co_return "second read: " + r.ec.message();
    out.append(buf, r.bytes);
    co_return out;
  }());
  EXPECT_EQ(got, "hello again");
}

// Each read gets a fresh deadline: bytes arriving every 40 ms keep a 150 ms read timeout from firing,
// although the reads together take far longer than 150 ms.
TEST_F(TimeoutConnTest, DeadlineIsRefreshedForEveryRead) {
  conn_->SetTimeouts(150ms, 150ms);
  constexpr int kBytes = 8;
  asio::co_spawn(
      strand_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kBytes; ++i) {
          co_await pause(40ms);
          co_await asio::async_write(client_, asio::buffer("x", 1), asio::use_awaitable);
        }
      },
      asio::detached);
  const auto started = Clock::now();
  auto got = run([&]() -> asio::awaitable<std::string> {
    int received = 0;
    char buf[1];
    while (received < kBytes) {
      auto r = co_await conn_->read_some(asio::buffer(buf));
      if (r.ec) co_return "read " + std::to_string(received) + ": " + r.ec.message();
      received += static_cast<int>(r.bytes);
    }
    co_return "ok";
  }());
  EXPECT_EQ(got, "ok");
  EXPECT_GT(Clock::now() - started, 150ms) << "the test must outlast one timeout to mean anything";
}

// A peer that trickles bytes inside every read timeout is still cut at the absolute deadline, and the
// connection can tell that deadline was the cause; clearing it lets reads run on their own timeouts again.
TEST_F(TimeoutConnTest, AbsoluteDeadlineCutsATrickleThatEveryTimeoutLetsThrough) {
  conn_->SetTimeouts(150ms, 150ms);
  conn_->SetDeadline(Clock::now() + 200ms);
  EXPECT_FALSE(conn_->DeadlinePassed());
  auto writer = std::make_shared<bool>(true);
  asio::co_spawn(
      strand_,
      [&, writer]() -> asio::awaitable<void> {
        for (int i = 0; i < 40 && *writer; ++i) {
          co_await pause(40ms);
          error_code ec;
          co_await asio::async_write(client_, asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
      },
      asio::detached);
  const auto started = Clock::now();
  auto got = run([&]() -> asio::awaitable<std::pair<int, error_code>> {
    int received = 0;
    char buf[1];
    for (;;) {
      auto r = co_await conn_->read_some(asio::buffer(buf));
      if (r.ec) {
        *writer = false;
        co_return std::pair{received, r.ec};
      }
      received += static_cast<int>(r.bytes);
    }
  }());
  EXPECT_EQ(got.second, asio::error::timed_out) << got.second.message();
  EXPECT_GE(got.first, 2) << "bytes arrived inside the timeout before the deadline";
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(conn_->DeadlinePassed());
  conn_->SetDeadline({});
  EXPECT_FALSE(conn_->DeadlinePassed());
}

TEST_F(TimeoutConnTest, ZeroTimeoutFailsAtOnceWithoutConsumingData) {
  asio::write(client_, asio::buffer(std::string("kept")));
  conn_->SetTimeouts(0ms, -1ms);
  EXPECT_EQ(conn_->ReadTimeout(), 0ms);
  EXPECT_EQ(conn_->WriteTimeout(), -1ms);
  auto got = run([&]() -> asio::awaitable<std::string> {
    char buf[16];
    auto r = co_await conn_->read_some(asio::buffer(buf));
    if (r.ec != asio::error::timed_out) co_return "zero read timeout gave: " + r.ec.message();
    auto w = co_await conn_->write_one(asio::buffer("x", 1));
    if (w.ec != asio::error::timed_out || w.bytes != 0) co_return "negative write timeout gave: " + w.ec.message();
    conn_->SetTimeouts(200ms, 200ms);
    r = co_await conn_->read_some(asio::buffer(buf));
    if (r.ec) co_return "read after SetTimeouts: " + r.ec.message();
    co_return std::string(buf, r.bytes);
  }());
  EXPECT_EQ(got, "kept");
}

TEST_F(TimeoutConnTest, StalledWriteTimesOut) {
  // Small buffers on both ends, and a peer that never reads: a large write must stall.
  inner_->socket().set_option(tcp::socket::send_buffer_size(4096));
  client_.set_option(tcp::socket::receive_buffer_size(4096));
  const std::string big(8 << 20, 'z');
  auto got = run([&]() -> asio::awaitable<async::IoResult> {
    co_return co_await conn_->write_one(asio::buffer(big));
  }());
  EXPECT_EQ(got.ec, asio::error::timed_out) << got.ec.message();
  EXPECT_LT(got.bytes, big.size());
}

TEST_F(TimeoutConnTest, ForwardsAddressesAndHalfClose) {
  EXPECT_EQ(conn_->local_address(), inner_->local_address());
  EXPECT_EQ(conn_->remote_address(), inner_->remote_address());
  EXPECT_EQ(conn_->remote_address().rfind("127.0.0.1:", 0), 0u) << conn_->remote_address();
  EXPECT_EQ(&conn_->inner(), inner_);
  EXPECT_FALSE(conn_->shutdown_write());
  char buf[1];
  error_code ec;
  client_.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Destroying the wrapper while its watchdog is still armed for a later deadline must be harmless.
TEST_F(TimeoutConnTest, DestroyedWhileTheWatchdogSleeps) {
  conn_->SetTimeouts(10s, 10s);
  auto got = run([&]() -> asio::awaitable<std::size_t> {
    asio::write(client_, asio::buffer(std::string("x")));
    char buf[4];
    auto r = co_await conn_->read_some(asio::buffer(buf));
    conn_.reset();
    co_await pause(10ms);  // let the cancelled watchdog run
    co_return r.bytes;
  }());
  EXPECT_EQ(got, 1u);
}

}  // namespace
}  // namespace sshtunnel::util
