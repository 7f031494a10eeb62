#include "sshtunnel/admission/ingress_listener.h"

#include "async/listen.h"
#include "async/socket_stream.h"
#include "sshtunnel/admission/test_io.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace common::ingress {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The peer's first byte decides: 'y' admits the connection, anything else refuses it. A peer that sends
// nothing stays pending until the listener cancels the decoder.
asio::awaitable<DecodeResult> firstByte(std::unique_ptr<async::Stream> raw) {
  char c = 0;
  auto [ec, n] = co_await raw->read_some(asio::buffer(&c, 1));
  if (ec) co_return base::Error::from_code(ec);
  if (c != 'y') co_return base::Error("refused");
  co_return std::move(raw);
}

class IngressTest : public ::testing::Test {
 protected:
  // A listener over a loopback TCP listener, so every client has the source host 127.0.0.1.
  std::unique_ptr<Listener> open(std::size_t limit, std::size_t perIP) {
    auto inner = sshtunnel::listen(io_.io, "127.0.0.1:0");
    EXPECT_TRUE(inner) << inner.error().message();
    const std::string addr = (*inner)->Addr();
    endpoint_ = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                              static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    return Listener::New(io_.io.get_executor(), std::move(*inner), limit, perIP, firstByte);
  }

  tcp::socket connect() {
    tcp::socket s(clientIo_);
    s.connect(endpoint_);
    return s;
  }

  testio::IoThreads io_;
  asio::io_context clientIo_;  // never run: client sockets are used with blocking calls
  tcp::endpoint endpoint_;
};

// Connections beyond the pending limits are closed at once, while those already pending stay open and are
// admitted when they finish; their places are then free again.
TEST_F(IngressTest, PendingLimitsCloseTheExcessAtOnce) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::size_t perIP;
    std::size_t admitted;  // connections that fit; the next one is refused
  };
  const std::vector<Case> cases = {
      {"total limit", 2, 0, 2},
      {"per-host limit", 10, 1, 1},
  };
  for (const auto& c : cases) {
    auto l = open(c.limit, c.perIP);
    std::vector<tcp::socket> clients;
    for (std::size_t i = 0; i <= c.admitted; ++i) clients.push_back(connect());
    // Connections are taken in order, so the refused one comes after the admitted ones are pending.
    EXPECT_EQ(testio::awaitClose(clients.back().native_handle(), 3s), "closed") << c.name;
    clients.pop_back();

    std::set<std::string> want, got;
    for (auto& s : clients) {
      want.insert(async::format_endpoint(s.local_endpoint()));
      asio::write(s, asio::buffer("y", 1));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto conn = io_.run(l->Accept());
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
      got.insert((*conn)->remote_address());
    }
    EXPECT_EQ(got, want) << c.name;

    // Both counts went back down: a newcomer from the same host is admitted.
    auto late = connect();
    asio::write(late, asio::buffer("y", 1));
    auto conn = io_.run(l->Accept());
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    EXPECT_EQ((*conn)->remote_address(), async::format_endpoint(late.local_endpoint())) << c.name;
  }
}

// Decoded connections wait for Accept in a queue of 64; one more is closed rather than held.
TEST_F(IngressTest, DecodedConnectionBeyondTheQueueIsClosed) {
  auto l = open(100, 0);
  const std::size_t n = Listener::kReadyCapacity + 1;
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(connect());
    asio::write(clients.back(), asio::buffer("y", 1));
  }
  // Nothing is sent to queued connections, so the first event on any client is the one closed.
  std::vector<pollfd> fds;
  for (auto& s : clients) fds.push_back(pollfd{s.native_handle(), POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), 5000), 1);
  const auto closed = std::find_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
  EXPECT_EQ(testio::awaitClose(closed->fd, 0ms), "closed");
  for (std::size_t i = 0; i < Listener::kReadyCapacity; ++i) {
    auto conn = io_.run(l->Accept());
    ASSERT_TRUE(conn) << "queued connection " << i << ": " << conn.error().message();
  }
}

// Close stops everything: waiting and later Accept calls fail with the closed error, a second Close is a
// no-op, pending connections are closed without waiting for their decoder, and every task ends.
TEST_F(IngressTest, CloseEndsAcceptsPendingConnectionsAndTasks) {
  auto l = open(10, 0);
  auto pending = connect();
  auto admitted = connect();
  asio::write(admitted, asio::buffer("y", 1));
  // Taken in order: once the second is accepted, the first is pending in its decoder.
  auto first = io_.run(l->Accept());
  ASSERT_TRUE(first) << first.error().message();
  first->reset();

  auto waiting = asio::co_spawn(io_.io, l->Accept(), asio::use_future);
  EXPECT_TRUE(l->Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(async::StreamListener::closed(r.error())) << r.error().message();

  EXPECT_TRUE(l->Close()) << "a second Close reports nothing";
  r = io_.run(l->Accept());
  ASSERT_FALSE(r);
  EXPECT_TRUE(async::StreamListener::closed(r.error())) << r.error().message();

  EXPECT_EQ(testio::awaitClose(pending.native_handle(), 3s), "closed");
  EXPECT_TRUE(io_.runsOutOfWork(3s)) << "background tasks still running: " << l->BackgroundTasks();
  EXPECT_EQ(l->BackgroundTasks(), 0u);
}

// An inner listener that fails on a script, recording when it was called.
class ScriptedListener final : public async::StreamListener {
 public:
  explicit ScriptedListener(std::vector<error_code> script) : script_(std::move(script)) {}

  asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> Accept() override {
    error_code ec = asio::error::operation_aborted;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Clock::now());
      if (calls_.size() <= script_.size()) ec = script_[calls_.size() - 1];
    }
    co_return base::Error::from_code(ec);
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  std::string Addr() const override { return "scripted"; }

  std::vector<Clock::time_point> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool wasClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::vector<error_code> script_;
  std::mutex mu_;
  std::vector<Clock::time_point> calls_;
  bool closed_ = false;
};

// Errors a busy server recovers from are retried after pauses that double from 5 ms; any other error
// closes the listener for good.
TEST_F(IngressTest, TemporaryAcceptErrorsBackOffAndOthersClose) {
  auto scripted = std::make_unique<ScriptedListener>(std::vector<error_code>{
      asio::error::no_descriptors,
      make_error_code(boost::system::errc::too_many_files_open_in_system),
      asio::error::connection_aborted,
      asio::error::no_buffer_space,
      asio::error::access_denied,
  });
  auto* inner = scripted.get();
  auto l = Listener::New(io_.io.get_executor(), std::move(scripted), 10, 0, firstByte);

  auto r = io_.run(l->Accept());
  ASSERT_FALSE(r);
  EXPECT_TRUE(async::StreamListener::closed(r.error())) << r.error().message();
  EXPECT_TRUE(inner->wasClosed());

  const auto calls = inner->calls();
  ASSERT_EQ(calls.size(), 5u) << "no accept after the fatal error";
  const std::vector<std::chrono::milliseconds> pauses = {5ms, 10ms, 20ms, 40ms};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_GE(calls[i + 1] - calls[i], pauses[i]) << "pause after error " << i;
  }
}

}  // namespace
}  // namespace common::ingress
