#include "sshtunnel/forward/tcp/forward.h"

#include "async/copy.h"
#include "async/socket_stream.h"
#include "async/task.h"
#include "async/timeout_conn.h"
#include "log/logger.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sshtunnel::tcp {

namespace {

using boost::system::error_code;
using Acceptor = asio::ip::tcp::acceptor;

// How many system-picked ports a forward on port 0 tries before taking one kept for another identity.
constexpr int kPortPicks = 8;

// Counts a running task in a gauge for as long as it lives.
struct GaugeScope {
  metrics::Gauge& gauge;
  explicit GaugeScope(metrics::Gauge& g) : gauge(g) { gauge.Inc(); }
  ~GaugeScope() { gauge.Dec(); }
};

struct CountScope {
  std::atomic<std::int64_t>& count;
  explicit CountScope(std::atomic<std::int64_t>& c) : count(c) { ++count; }
  ~CountScope() { --count; }
};

// Every interface: a dual-stack IPv6 socket where the system has IPv6, else IPv4.
base::Result<std::unique_ptr<Acceptor>> bindAll(const asio::any_io_executor& executor, std::uint16_t port) {
  error_code last;
  for (auto protocol : {asio::ip::tcp::v6(), asio::ip::tcp::v4()}) {
    auto acceptor = std::make_unique<Acceptor>(executor);
    acceptor->open(protocol, last);
    if (last) continue;
    if (protocol == asio::ip::tcp::v6()) acceptor->set_option(asio::ip::v6_only(false), last);
    acceptor->set_option(Acceptor::reuse_address(true), last);
    acceptor->bind(asio::ip::tcp::endpoint(protocol, port), last);
    if (last) continue;
    acceptor->listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return acceptor;
  }
  return base::Error("listen tcp :" + std::to_string(port) + ": bind: " + last.message(), last);
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> handleTCPConnection(std::shared_ptr<util::TimeoutConn> conn,
                                          std::shared_ptr<ssh2::PortForward> pf) {
  auto executor = conn->get_executor();
  // Closing happens on the connection's executor, whichever thread ends the forward.
  auto closeConn = [conn, executor] { asio::post(executor, [conn] { conn->close(); }); };
  async::Stop connArrangement = pf->Ctx->after_func(closeConn);

  // The owner's access rules, known once the session command came (or the wait for it ended).
  if (!ssh2::proxyOptionsSettled(pf->Ctx.get())) co_await ssh2::awaitProxyOptions(pf->Ctx);
  const auto options = ssh2::ProxyConfigFromContext(pf->Ctx.get());
  const std::string visitor = conn->remote_address();
  if (!options.AllowsVisitor(visitor)) {
    connArrangement();
    conn->close();
    co_return;
  }
  std::shared_ptr<RequestLog> requestLog = options.LogRequests ? requestLogFromContext(pf->Ctx.get()) : nullptr;
  const auto started = std::chrono::steady_clock::now();
  if (requestLog) requestLog->Write(executor, tcpConnectLogLine(std::chrono::system_clock::now(), visitor, pf->Port));

  auto opened = co_await pf->GetChannel();
  if (!opened) {
    logging::println("Error opening forwarded-tcpip channel: " + opened.error().message());
    connArrangement();
    conn->close();
    co_return;
  }
  std::shared_ptr<ssh::Channel> ch = std::move(*opened);
  // The counters outlive the forward's record for as long as this connection runs.
  std::shared_ptr<ssh2::TunnelTraffic> traffic = pf->Traffic;
  ssh2::TrafficConnection carried(*traffic);
  async::Stop chArrangement = pf->Ctx->after_func([ch] { ch->close(); });
  logging::println("TCP connection from " + conn->remote_address() + " to " + std::to_string(pf->Port));

  async::Completion upstreamDone;
  auto fromVisitor = std::make_shared<std::uint64_t>(0);
  async::spawn(
      executor,
      [conn, ch, upstreamDone, traffic, fromVisitor]() mutable -> asio::awaitable<void> {
        GaugeScope counted(metrics::tcpConnToChCopiers());
        auto r = co_await async::copy(*conn, *ch, async::kCopyBufferSize, &traffic->bytesToService);
        *fromVisitor = r.bytes;
        if (r.ec) {
          conn->close();
          ch->close();
        } else {
          // The visitor finished sending; the SSH client sees end of data and may still answer.
          ch->shutdown_write();
        }
        upstreamDone.fire();
      },
      "TCP visitor to channel copy");
  std::uint64_t toVisitor = 0;
  {
    GaugeScope counted(metrics::tcpChToConnCopiers());
    auto r = co_await async::copy(*ch, *conn, async::kCopyBufferSize, &traffic->bytesToVisitor);
    toVisitor = r.bytes;
    conn->close();
    ch->close();
  }
  co_await upstreamDone.async_wait(async::use_tuple);
  if (requestLog) {
    requestLog->Write(executor, tcpCloseLogLine(std::chrono::system_clock::now(), visitor,
                                                std::chrono::steady_clock::now() - started, *fromVisitor, toVisitor));
  }
  connArrangement();
  chArrangement();
  ch->close();
  conn->close();
}

asio::awaitable<void> handleTCPConnections(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<ssh2::PortForward> pf) {
  CountScope running(metrics::collectedCounts().activeTCPTunnels);
  // Visitor sockets live on the SSH connection's strand: their copies then reach the channel without
  // crossing threads.
  const auto connExecutor = pf->Conn->get_executor();
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(connExecutor, async::use_tuple);
    if (ec) {
      // Running out of descriptors is not the end of the forward: retry after a pause that doubles up to
      // a second.
      if (temporaryAcceptError(ec) && acceptor->is_open()) {
        pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(pause * 2, std::chrono::milliseconds(1000));
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(async::use_tuple);
        continue;
      }
      // A listener closed because its forward ended is the orderly end, not an error.
      if (ec != asio::error::operation_aborted && acceptor->is_open()) {
        logging::println("Error accepting TCP connection: " + ec.message());
      }
      co_return;
    }
    pause = std::chrono::milliseconds(0);
    auto stream = std::make_unique<async::TcpStream>(std::move(socket));
    auto conn = std::make_shared<util::TimeoutConn>(std::move(stream), kConnTimeout, kConnTimeout);
    async::spawn(connExecutor, handleTCPConnection(std::move(conn), pf), "handleTCPConnection");
  }
}

}  // namespace

base::Result<std::string> listenAndForward(const std::string& network, const std::string& address,
                                           const std::shared_ptr<ssh2::PortForward>& pf, NameReservations& kept) {
  (void)network;  // always "tcp"
  const auto executor = pf->Conn->get_executor();
  auto bound = pf->Port > 65535 ? base::Result<std::unique_ptr<Acceptor>>(base::Error(
                                       "listen tcp: address " + std::to_string(pf->Port) + ": invalid port"))
                                 : bindAll(executor, static_cast<std::uint16_t>(pf->Port));
  // A port the system picks may be one a dropped holder's visitors still come back to: pick again.
  if (pf->Port == 0) {
    const std::string identity = forwardIdentity(*pf);
    for (int tries = 0; bound && tries < kPortPicks; ++tries) {
      error_code picked_ec;
      const auto picked = (*bound)->local_endpoint(picked_ec);
      if (picked_ec || !nameKeptForAnother(kept, portNameKey(picked.port()), identity)) break;
      bound = bindAll(executor, 0);
    }
  }
  if (!bound) {
    logging::println("Failed to listen on " + address + ": " + bound.error().message());
    return bound.error();
  }
  std::shared_ptr<Acceptor> acceptor = std::move(*bound);
  error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (pf->Port == 0) pf->Port = local.port();
  const std::string addr = async::format_endpoint(local);
  logging::println("Listening on " + addr);
  async::spawn(executor, handleTCPConnections(acceptor, pf), "handleTCPConnections");
  pf->Ctx->after_func([acceptor, executor, closed = pf->ListenerClosed]() mutable {
    asio::post(executor, [acceptor, closed]() mutable {
      error_code close_ec;
      acceptor->close(close_ec);
      if (close_ec) logging::println("Error closing TCP listener: " + close_ec.message());
      // The port is free now: a forward taking it over may bind.
      closed.fire();
    });
  });
  return addr;
}

base::Result<std::string> TCPForward(const std::shared_ptr<ssh2::PortForward>& pf, NameReservations& kept) {
  return listenAndForward("tcp", ":" + std::to_string(pf->Port), pf, kept);
}

}  // namespace sshtunnel::tcp
