// Test plumbing for the public HTTP edge: the edge server with the public handler on a loopback port,
// local HTTP services standing in for users' services, forwards in the fixture's own routing table whose connections
// reach those services over plain TCP instead of SSH channels, and blocking clients with a time limit.
#pragma once

#include "async/listen.h"
#include "async/socket_stream.h"
#include "http/edge_server.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace edgetest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace sh = sshtunnel::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

inline std::uint64_t fnv1a(const void* data, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Deterministic bytes that differ at every offset, so a lost, repeated or reordered piece shows.
inline std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A request as the local service received it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t bodySize = 0;
  std::uint64_t bodyHash = 0;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields) {
      if (beast::iequals(k, name)) out.push_back(v);
    }
    return out;
  }
  std::string value(std::string_view name) const {
    auto v = values(name);
    return v.empty() ? std::string("<absent>") : v.front();
  }
};

using StringRequest = bhttp::request<bhttp::string_body>;
using StringResponse = bhttp::response<bhttp::string_body>;

// Polls a condition that an asynchronous close or expiry makes true; false when it stays false.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A local HTTP service: accepts connections and serves each with the test's coroutine.
class Backend {
 public:
  using ConnHandler = std::function<asio::awaitable<void>(tcp::socket&, Backend&)>;
  using Respond = std::function<StringResponse(const Seen&)>;

  Backend(asio::io_context& io, ConnHandler handler) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                                                      handler_(std::move(handler)) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }

  // Records every request and answers each with `respond` (200 "ok" by default), keeping the connection.
  static ConnHandler recording(Respond respond = {}) {
    return [respond](tcp::socket& s, Backend& b) { return serveRecording(s, b, respond); };
  }

  static asio::awaitable<void> serveRecording(tcp::socket& s, Backend& b, Respond respond) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> p;
      p.body_limit(64 << 20);
      auto [ec, n] = co_await bhttp::async_read(s, buf, p, use_tuple);
      if (ec) co_return;
      Seen seen = b.record(p.get());
      StringResponse res = respond ? respond(seen) : StringResponse(bhttp::status::ok, 11, "ok");
      res.keep_alive(p.get().keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(s, res, use_tuple);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  Seen record(const StringRequest& req) {
    Seen seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    seen.bodySize = req.body().size();
    seen.bodyHash = fnv1a(req.body().data(), req.body().size());
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    return seen;
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  int port = 0;
  std::atomic<int> accepted{0};
  std::atomic<int> ended{0};  // connections whose handler finished (the peer closed, or the test's code did)

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    co_await handler_(s, *this);
    ++ended;
  }

  tcp::acceptor acceptor_;
  ConnHandler handler_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A blocking client socket whose reads give up after a while, so a broken edge fails a test instead of
// hanging it.
inline void setReadTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds readLimit = 10s) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    setReadTimeout(socket.native_handle(), readLimit);
  }

  void send(const StringRequest& request) {
    StringRequest req = request;
    req.prepare_payload();
    bhttp::write(socket, req);
  }
  void sendRaw(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // For bytes the edge may stop reading: it can end the connection before all of them are taken.
  void sendRawMayBeCut(std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
  }

  // The next response; a failed read leaves status 0 and the error in `error`.
  StringResponse read(bool headRequest = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(256 << 20);
    if (headRequest) p.skip(true);
    error = {};
    bhttp::read(socket, buffer, p, error);
    if (error) return StringResponse{};
    return p.release();
  }

  StringResponse roundTrip(const StringRequest& request) {
    send(request);
    return read(request.method() == bhttp::verb::head);
  }

  // Whether the edge ended the connection (end of stream or reset) rather than sending more.
  bool closedByPeer() {
    char c;
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  asio::io_context io;
  tcp::socket socket;
  beast::flat_buffer buffer;
  boost::system::error_code error;
};

inline StringRequest get(std::string host, std::string target = "/",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  StringRequest req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, host);
  for (auto& [k, v] : headers) req.insert(k, v);
  return req;
}

// The edge (public handler, HTTPProxy) on a loopback port, run by one io thread, with forwards whose
// backend connections are plain TCP connections to local services.
class EdgeProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOpener_ = sh::openPfConn;
    savedConfig_ = sh::forwardProxyConfig;
    sh::openPfConn = [this](const sshtunnel::ssh2::PortForward& pf) { return openLocal(pf); };
    sh::forwardProxyConfig = [this](const async::Context* ctx) { return configFor(ctx); };
    thread_ = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    for (auto& [host, pf] : forwards_) {
      pf->Cancel();
      routes().DeleteIf(host, pf.get());
    }
    onIo([this] {
      if (server_) server_->Close();
      for (auto& b : backends_) b->stop();
      proxy_.reset();
    });
    work_.reset();
    io.stop();
    thread_.join();
    sh::openPfConn = savedOpener_;
    sh::forwardProxyConfig = savedConfig_;
  }

  // Runs f on the io thread and waits for it.
  template <class F>
  void onIo(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  sh::HTTPProxy& proxy() { return *proxy_; }
  sshtunnel::ForwardTable& routes() { return *forwardState.hostRoutes; }

  int startEdge(sh::EdgeServerOptions options = {60s, 120s, nullptr}, sh::TransportLimits limits = {}, bool tls = false) {
    proxy_ = std::make_shared<sh::HTTPProxy>(true, limits, routes());
    server_ = std::make_shared<sh::EdgeServer>(options, sh::standalonePublicHandler(proxy_));
    auto ln = sshtunnel::listen(io, "127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    listener_ = std::move(*ln);
    const std::string addr = listener_->Addr();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    const std::string cert = tls ? certPath() : std::string();  // made here, before any client connects
    const std::string key = tls ? keyPath() : std::string();
    asio::co_spawn(
        io,
        [this, tls, cert, key]() -> asio::awaitable<void> {
          if (tls) {
            co_await server_->ServeTLS(*listener_, cert, key);
          } else {
            co_await server_->Serve(*listener_);
          }
        },
        asio::detached);
    return port;
  }

  Backend& addBackend(Backend::ConnHandler handler = Backend::recording()) {
    backends_.push_back(std::make_unique<Backend>(io, std::move(handler)));
    return *backends_.back();
  }

  // A forward claiming `host` whose connections reach the local port (0: every connection is refused).
  std::shared_ptr<sshtunnel::ssh2::PortForward> addForward(const std::string& host, int port,
                                                           sshtunnel::ssh2::ProxyConfig config = {}) {
    auto pf = sshtunnel::ssh2::NewPortForward(async::Context::with_cancel(async::Context::background()),
                                              nullptr, host, 80, nullptr);
    {
      std::lock_guard lock(mu_);
      ports_[pf.get()] = port;
      configs_[pf->Ctx.get()] = std::move(config);
    }
    EXPECT_TRUE(routes().Claim(host, pf)) << host;
    forwards_.emplace_back(host, pf);
    return pf;
  }

  int opens(const sshtunnel::ssh2::PortForward* pf) {
    std::lock_guard lock(mu_);
    return opens_[pf];
  }

  static std::string tlsDir() {
    static const std::string dir = [] {
      auto d = std::filesystem::temp_directory_path() / ("edge-tls-" + std::to_string(::getpid()));
      std::filesystem::create_directories(d);
      const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                              "-subj /CN=localhost -keyout " + (d / "key.pem").string() + " -out " +
                              (d / "cert.pem").string() + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return d.string();
    }();
    return dir;
  }
  static std::string certPath() { return tlsDir() + "/cert.pem"; }
  static std::string keyPath() { return tlsDir() + "/key.pem"; }

  // The tables this test's edge routes by (and a cluster test's node serves from).
  sshtunnel::TunnelState tunnels;
  sshtunnel::ForwardState forwardState{tunnels};
  asio::io_context io;

 private:
  asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> openLocal(
      const sshtunnel::ssh2::PortForward& pf) {
    int port;
    {
      std::lock_guard lock(mu_);
      port = ports_[&pf];
      ++opens_[&pf];
    }
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port == 0 ? 1 : port)),
        use_tuple);
    if (ec) co_return base::Error::from_code(ec);
    co_return std::unique_ptr<async::Stream>(std::make_unique<async::TcpStream>(std::move(s)));
  }

  sshtunnel::ssh2::ProxyConfig configFor(const async::Context* ctx) {
    std::lock_guard lock(mu_);
    auto it = configs_.find(ctx);
    return it == configs_.end() ? sshtunnel::ssh2::ProxyConfig{} : it->second;
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread thread_;
  sh::PfConnOpener savedOpener_;
  std::function<sshtunnel::ssh2::ProxyConfig(const async::Context*)> savedConfig_;
  std::shared_ptr<sh::HTTPProxy> proxy_;
  std::shared_ptr<sh::EdgeServer> server_;
  std::unique_ptr<sshtunnel::Listener> listener_;
  std::vector<std::unique_ptr<Backend>> backends_;
  std::vector<std::pair<std::string, std::shared_ptr<sshtunnel::ssh2::PortForward>>> forwards_;
  std::mutex mu_;
  std::map<const sshtunnel::ssh2::PortForward*, int> ports_;
  std::map<const sshtunnel::ssh2::PortForward*, int> opens_;
  std::map<const async::Context*, sshtunnel::ssh2::ProxyConfig> configs_;
};

// A service that sends the first part of a large body, then waits for the test to confirm the visitor
// already has it: a proxy that held the body back would never get the rest.
struct StreamedDownload {
  std::string body = pattern(6 << 20, 11);
  std::size_t firstPart = 100000;
  std::promise<void> visitorHasFirstPart;
  std::shared_future<void> go = visitorHasFirstPart.get_future().share();

  // What a visitor read of it, piece by piece as it arrived (releasing the service once the first part is
  // in); `error` says what broke the read, empty when the response came whole.
  struct Received {
    std::size_t bytes = 0;
    std::uint64_t hash = fnv1a(nullptr, 0);
    bool chunked = false;
    std::string error;
  };
  Received receive(Client& c) {
    Received got;
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(boost::none);
    std::vector<char> piece(65536);
    bool signalled = false;
    boost::system::error_code ec;
    while (!p.is_done()) {
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      bhttp::read_some(c.socket, c.buffer, p, ec);  // returns with what arrived, not a full buffer
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        got.error = ec.message() + " after " + std::to_string(got.bytes) + " bytes";
        return got;
      }
      const std::size_t n = piece.size() - p.get().body().size;
      got.hash = fnv1a(piece.data(), n, got.hash);
      got.bytes += n;
      if (!signalled && got.bytes >= firstPart) {
        visitorHasFirstPart.set_value();
        signalled = true;
      }
    }
    got.chunked = p.get().chunked();
    return got;
  }

  static Backend::ConnHandler handler(std::shared_ptr<StreamedDownload> self, bool chunked) {
    return [self, chunked](tcp::socket& s, Backend&) { return self->serve(s, chunked); };
  }

  asio::awaitable<void> serve(tcp::socket& s, bool chunked) {
    {
      beast::flat_buffer buf;
      StringRequest req;
      auto [ec, n] = co_await bhttp::async_read(s, buf, req, use_tuple);
      if (ec) co_return;
      std::string head = "HTTP/1.1 200 OK\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(head), use_tuple);
      auto piece = [&](std::size_t off, std::size_t len) -> asio::awaitable<void> {
        if (chunked) {
          char h[32];
          std::snprintf(h, sizeof h, "%zx\r\n", len);
          co_await asio::async_write(s, asio::buffer(std::string(h)), use_tuple);
        }
        co_await asio::async_write(s, asio::buffer(body.data() + off, len), use_tuple);
        if (chunked) co_await asio::async_write(s, asio::buffer("\r\n", 2), use_tuple);
      };
      co_await piece(0, firstPart);
      while (go.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(s.get_executor(), 1ms);
        co_await t.async_wait(use_tuple);
      }
      for (std::size_t off = firstPart; off < body.size(); off += 65536) {
        co_await piece(off, std::min<std::size_t>(65536, body.size() - off));
      }
      if (chunked) co_await asio::async_write(s, asio::buffer("0\r\n\r\n", 5), use_tuple);
      // Keep the connection until the edge closes or reuses it.
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), use_tuple);
    }
  }
};

// A service that switches to websocket (without framing anything here), then echoes every byte.
inline asio::awaitable<void> upgradeEcho(tcp::socket& s, Backend& b) {
  beast::flat_buffer buf;
  StringRequest req;
  auto [ec, n] = co_await bhttp::async_read(s, buf, req, use_tuple);
  if (ec) co_return;
  b.record(req);
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "X-Zelvio-Tunnel-ID: t\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(head), use_tuple);
  // What the visitor sent right behind its request is passed on first.
  if (buf.size() > 0) co_await asio::async_write(s, buf.data(), use_tuple);
  char data[4096];
  for (;;) {
    auto [rec, got] = co_await s.async_read_some(asio::buffer(data), use_tuple);
    if (rec) co_return;
    auto [wec, put] = co_await asio::async_write(s, asio::buffer(data, got), use_tuple);
    if (wec) co_return;
  }
}

inline std::string readExactly(Client& c, std::size_t n) {
  std::string out;
  if (c.buffer.size() > 0) {
    const std::size_t take = std::min(n, c.buffer.size());
    out.append(static_cast<const char*>(c.buffer.data().data()), take);
    c.buffer.consume(take);
  }
  while (out.size() < n) {
    char tmp[4096];
    boost::system::error_code ec;
    const std::size_t got = c.socket.read_some(asio::buffer(tmp, std::min(sizeof tmp, n - out.size())), ec);
    if (ec) break;
    out.append(tmp, got);
  }
  return out;
}

}  // namespace edgetest
