#include "sshtunnel/cluster/node_auth.h"

#include "async/socket_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sshtunnel::cluster::AuthenticateDialer;
using sshtunnel::cluster::AuthenticateListener;
using sshtunnel::cluster::NodeCredentials;
using Local = asio::local::stream_protocol::socket;
using LocalStream = async::SocketStream<Local>;
using AuthResult = base::Result<std::string>;

// A stream that replays fixed bytes (then the end of the stream, or silence) and keeps what is written:
// a peer that follows no protocol, and a count of what the other side read.
class ScriptedStream final : public async::Stream {
 public:
  ScriptedStream(asio::any_io_executor ex, std::string input, bool silentAtEnd = false)
      : ex_(std::move(ex)), input_(std::move(input)), silentAtEnd_(silentAtEnd), waiter_(ex_) {}

  executor_type get_executor() override { return ex_; }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer b) override {
    if (closed_) co_return async::IoResult{asio::error::operation_aborted, 0};
    if (pos_ == input_.size()) {
      if (!silentAtEnd_) co_return async::IoResult{asio::error::eof, 0};
      waiter_.expires_at(asio::steady_timer::time_point::max());
      co_await waiter_.async_wait(async::use_tuple);
      co_return async::IoResult{asio::error::operation_aborted, 0};
    }
    const std::size_t n = std::min(b.size(), input_.size() - pos_);
    std::memcpy(b.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return async::IoResult{{}, n};
  }
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> bufs) override {
    std::size_t n = 0;
    for (auto b : bufs) {
      written.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    co_return async::IoResult{{}, n};
  }
  async::error_code shutdown_write() override { return {}; }
  void close() override {
    closed_ = true;
    waiter_.cancel();
  }
  std::string remote_address() const override { return "scripted"; }
  std::string local_address() const override { return "scripted"; }

  std::size_t consumed() const { return pos_; }
  std::string written;

 private:
  asio::any_io_executor ex_;
  std::string input_;
  bool silentAtEnd_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  asio::steady_timer waiter_;
};

class NodeAuthTest : public ::testing::Test {
 protected:
  // Both sides over a connected socket pair; returns (dialer's result, listener's result).
  std::pair<AuthResult, AuthResult> handshake(const NodeCredentials& dialer, const NodeCredentials& listener) {
    Local a(io), b(io);
    asio::local::connect_pair(a, b);
    LocalStream da(std::move(a)), lb(std::move(b));
    auto fd = run(dialSide(da, dialer));
    auto fl = run(listenSide(lb, listener));
    io.run();
    return {fd.get(), fl.get()};
  }

  asio::awaitable<AuthResult> dialSide(async::Stream& s, NodeCredentials c) {
    auto r = co_await AuthenticateDialer(s, c, 5s);
    if (!r) s.close();  // as the caller does: the other side sees the end of the stream
    co_return r;
  }
  asio::awaitable<AuthResult> listenSide(async::Stream& s, NodeCredentials c) {
    auto r = co_await AuthenticateListener(s, c, 5s);
    if (!r) s.close();
    co_return r;
  }

  std::future<AuthResult> run(asio::awaitable<AuthResult> a) { return asio::co_spawn(io, std::move(a), asio::use_future); }

  AuthResult listenTo(ScriptedStream& s, std::chrono::nanoseconds timeout = 5s) {
    auto f = run(AuthenticateListener(s, nodeA, timeout));
    io.run();
    io.restart();
    return f.get();
  }

  asio::io_context io;
  const NodeCredentials nodeA{"0123456789abcdef-shared", "node-a"};
  const NodeCredentials nodeB{"0123456789abcdef-shared", "node-b"};
};

TEST_F(NodeAuthTest, SameSecretAuthenticatesBothWays) {
  auto [dialer, listener] = handshake(nodeB, nodeA);
  ASSERT_TRUE(dialer.has_value()) << dialer.error().message();
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  EXPECT_EQ(*dialer, "node-a");
  EXPECT_EQ(*listener, "node-b");
}

TEST_F(NodeAuthTest, DifferentSecretIsRefusedWhicheverSideHoldsIt) {
  const NodeCredentials stranger{"another-secret-of-16+", "node-x"};
  {
    // A dialer with the wrong secret: it cannot check the listener's proof and gives up; the listener
    // never accepts it.
    auto [dialer, listener] = handshake(stranger, nodeA);
    EXPECT_FALSE(dialer.has_value());
    ASSERT_FALSE(listener.has_value());
    io.restart();
  }
  {
    auto [dialer, listener] = handshake(nodeB, stranger);
    ASSERT_FALSE(dialer.has_value());
    EXPECT_NE(dialer.error().message().find("proof is wrong"), std::string::npos) << dialer.error().message();
    EXPECT_FALSE(listener.has_value());
  }
}

// A dialer that ignores the listener's proof and sends whatever proof it can make is refused by the
// listener itself, and the refusal names no secret or proof bytes.
TEST_F(NodeAuthTest, ListenerRefusesAWrongProof) {
  const std::string secret = "wrong-secret-0123456";
  sshtunnel::cluster::NodeNonce nonce{};
  nonce.fill(7);
  std::string hello = "STNODE1\n";
  hello.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  hello += static_cast<char>(6);
  hello += "node-x";
  // The dialer's proof cannot depend on the listener's nonce before it has seen it: any fixed bytes.
  const auto guess = sshtunnel::cluster::NodeAuthProof(secret, sshtunnel::cluster::NodeRole::kDialer, nonce, nonce,
                                                       "node-x", "node-a");
  ScriptedStream s(io.get_executor(), hello + std::string(reinterpret_cast<const char*>(guess.data()), guess.size()));
  auto r = listenTo(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("proof is wrong"), std::string::npos);
  EXPECT_EQ(r.error().message().find(nodeA.secret), std::string::npos);
  // The listener's reply went out, and no acceptance after it.
  EXPECT_EQ(s.written.size(), 8u + 32 + 1 + nodeA.nodeId.size() + 32);
}

// Everything a genuine dialer sent in one exchange, played back to the listener in a later one.
TEST_F(NodeAuthTest, ReplayedExchangeIsRefused) {
  Local a(io), b(io);
  asio::local::connect_pair(a, b);
  LocalStream dialer(std::move(a));
  // A genuine exchange, with the dialer's bytes recorded as the listener reads them.
  struct Tap final : async::Stream {
    explicit Tap(async::Stream& in) : inner(in) {}
    executor_type get_executor() override { return inner.get_executor(); }
    asio::awaitable<async::IoResult> read_some(asio::mutable_buffer b) override {
      auto r = co_await inner.read_some(b);
      seen.append(static_cast<const char*>(b.data()), r.bytes);
      co_return r;
    }
    asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> bufs) override {
      co_return co_await inner.write(bufs);
    }
    async::error_code shutdown_write() override { return inner.shutdown_write(); }
    void close() override { inner.close(); }
    std::string remote_address() const override { return ""; }
    std::string local_address() const override { return ""; }
    async::Stream& inner;
    std::string seen;
  };
  LocalStream listenerSide(std::move(b));
  Tap tap(listenerSide);
  auto fd = run(dialSide(dialer, nodeB));
  auto fl = run(AuthenticateListener(tap, nodeA, 5s));
  io.run();
  io.restart();
  ASSERT_TRUE(fd.get().has_value());
  ASSERT_TRUE(fl.get().has_value());

  ScriptedStream replay(io.get_executor(), tap.seen);
  auto r = listenTo(replay);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("proof is wrong"), std::string::npos) << r.error().message();
}

TEST_F(NodeAuthTest, MalformedOpeningsAreRefusedWithAClearError) {
  sshtunnel::cluster::NodeNonce nonce{};
  const std::string n(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  const struct {
    const char* name;
    std::string input;
    const char* want;
  } cases[] = {
      {"HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(64, 'x'), "unexpected greeting"},
      {"SSH banner", "SSH-2.0-OpenSSH_9.2\r\n" + std::string(64, 'x'), "unexpected greeting"},
      {"nothing", "", "connection closed"},
      {"half a nonce", "STNODE1\n" + n.substr(0, 10), "connection closed"},
      {"empty id", "STNODE1\n" + n + std::string(1, '\0') + std::string(40, 'p'), "invalid node id"},
      {"id with a control byte", "STNODE1\n" + n + "\x03" "a\nb" + std::string(40, 'p'), "invalid node id"},
      {"id cut short", "STNODE1\n" + n + "\x20" "abc", "connection closed"},
      {"no proof", "STNODE1\n" + n + "\x06" "node-x", "connection closed"},
  };
  for (const auto& c : cases) {
    ScriptedStream s(io.get_executor(), c.input);
    auto r = listenTo(s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// A peer that sends a flood reads no more than the exchange's fixed sizes; one that sends nothing is cut
// off by the time limit.
TEST_F(NodeAuthTest, ReadsAreBoundedAndSilenceTimesOut) {
  sshtunnel::cluster::NodeNonce nonce{};
  const std::string opening =
      "STNODE1\n" + std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size()) + "\xff";
  ScriptedStream flood(io.get_executor(), opening + std::string(1 << 20, 'a'));
  auto r = listenTo(flood);
  ASSERT_FALSE(r.has_value());
  EXPECT_LE(flood.consumed(), opening.size() + 255 + 32);

  ScriptedStream silent(io.get_executor(), "STNODE1\n", /*silentAtEnd=*/true);
  auto t = listenTo(silent, 50ms);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message().find("timed out"), std::string::npos) << t.error().message();
}

TEST_F(NodeAuthTest, ProofBindsRoleNoncesAndIds) {
  using sshtunnel::cluster::NodeAuthProof;
  using sshtunnel::cluster::NodeRole;
  sshtunnel::cluster::NodeNonce x{}, y{};
  x.fill(1);
  y.fill(2);
  const auto base = NodeAuthProof("secret-secret-secret", NodeRole::kDialer, x, y, "a", "b");
  EXPECT_NE(base, NodeAuthProof("secret-secret-secret", NodeRole::kListener, x, y, "a", "b"));
  EXPECT_NE(base, NodeAuthProof("secret-secret-secret", NodeRole::kDialer, y, x, "a", "b"));
  EXPECT_NE(base, NodeAuthProof("secret-secret-secret", NodeRole::kDialer, x, y, "b", "a"));
  EXPECT_NE(base, NodeAuthProof("secret-secret-secret", NodeRole::kDialer, x, y, "ab", ""));
  EXPECT_NE(base, NodeAuthProof("secret-secret-secreT", NodeRole::kDialer, x, y, "a", "b"));
  EXPECT_EQ(base, NodeAuthProof("secret-secret-secret", NodeRole::kDialer, x, y, "a", "b"));
}

}  // namespace
