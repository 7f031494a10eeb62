#include "http/server.h"

#include "async/close_timer.h"
#include "async/socket_stream.h"
#include "async/task.h"
#include "async/timeout_conn.h"
#include "base/condition.h"
#include "http/edge_server.h"
#include "http/tls_context.h"
#include "http/tls_stream.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <memory>
#include <variant>

namespace sshtunnel::http {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A connection's operations carry no timeout of their own: the stage deadlines below bound them.
constexpr auto kNoTimeout = std::chrono::hours(24 * 365 * 10);

// Bounds every read and write from now on by `t` from now, as one deadline for the whole stage (none
// for zero).
void expire_after(util::TimeoutConn& conn, std::chrono::nanoseconds t) {
  conn.SetDeadline(t.count() > 0 ? Clock::now() + t : Clock::time_point());
}

// Parses the request from `buffer`, reading as needed, until its header (or, with whole, all of it) is
// in. A connection that ends before a request began gives eof.
asio::awaitable<error_code> read_request(async::Stream& conn, beast::flat_buffer& buffer,
                                         bhttp::request_parser<bhttp::string_body>& parser, bool whole) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  for (;;) {
    if (done()) co_return error_code{};
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && n > 0) continue;
    }
    if (error_code ec = co_await readMore(conn, buffer)) {
      if (ec == asio::error::eof && parser.got_some()) co_return bhttp::error::partial_message;
      co_return ec;
    }
  }
}

// Writes the whole response, or with header_only its header alone.
asio::awaitable<error_code> write_response(async::Stream& conn, Response& res, bool header_only) {
  bhttp::response_serializer<bhttp::string_body> sr(res);
  if (header_only) sr.split(true);
  while (!(sr.is_done() || (header_only && sr.is_header_done()))) {
    if (error_code ec = co_await writeSerialized(conn, sr, header_only)) co_return ec;
  }
  co_return error_code{};
}

asio::awaitable<void> serve_requests(util::TimeoutConn& conn, const ServerOptions& options, const Handler& handler,
                                     const RequestInfo& info) {
  beast::flat_buffer buffer = newReadBuffer();
  const auto header_timeout =
      options.read_header_timeout.count() > 0 ? options.read_header_timeout : options.read_timeout;
  const auto idle_timeout = options.idle_timeout.count() > 0 ? options.idle_timeout : options.read_timeout;
  bool first = true;
  for (;;) {
    expire_after(conn, first ? header_timeout : (idle_timeout.count() > 0 ? idle_timeout : header_timeout));
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.body_limit);
    parser.header_limit(kMaxHeaderBytes);
    const error_code hec = co_await read_request(conn, buffer, parser, false);
    if (hec) co_return;
    if (options.screen) {
      if (std::optional<Response> early = options.screen(parser.get())) {
        early->keep_alive(false);
        early->prepare_payload();
        expire_after(conn, options.write_timeout);
        co_await write_response(conn, *early, false);
        co_return;
      }
    }
    expire_after(conn, options.read_timeout);
    const error_code bec = co_await read_request(conn, buffer, parser, true);
    if (bec) {
      Response bad(bhttp::status::bad_request, 11);
      bad.set(bhttp::field::connection, "close");
      bad.body() = "400 Bad Request";
      bad.prepare_payload();
      expire_after(conn, options.write_timeout);
      co_await write_response(conn, bad, false);
      co_return;
    }
    Request req = parser.release();
    Response res = co_await handler(req, info);
    res.keep_alive(req.keep_alive() && res.keep_alive());
    res.prepare_payload();
    expire_after(conn, options.write_timeout);
    // A HEAD answer carries the header of the GET answer (its Content-Length included) and no body.
    const error_code wec = co_await write_response(conn, res, req.method() == bhttp::verb::head);
    if (wec || !res.keep_alive()) co_return;
  }
}

template <class Socket>
std::string peer_of(const Socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : async::format_endpoint(ep);
}

}  // namespace

Response TextResponse(const Request& req, bhttp::status status, std::string body) {
  Response res(status, req.version());
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.body() += "\n";
  res.keep_alive(req.keep_alive());
  return res;
}

Server::Server(ServerOptions options, Handler handler) : options_(options), handler_(std::move(handler)) {}

void Server::Close() {
  closed_ = true;
  if (listener_) (void)listener_->Close();
}

template <class Socket>
asio::awaitable<void> Server::Session(Socket socket, std::shared_ptr<asio::ssl::context> tls) {
  RequestInfo info{peer_of(socket), tls != nullptr};
  if (!tls) {
    util::TimeoutConn conn(std::make_unique<async::SocketStream<Socket>>(std::move(socket)), kNoTimeout, kNoTimeout);
    co_await serve_requests(conn, options_, handler_, info);
    (void)conn.shutdown_write();
    co_return;
  }
  auto owned = std::make_unique<TlsStream<Socket>>(std::move(socket), *tls);
  TlsStream<Socket>& stream = *owned;
  util::TimeoutConn conn(std::move(owned), kNoTimeout, kNoTimeout);
  // The handshake and the closing close_notify go to the TLS layer directly: a timer bounds them.
  async::CloseTimer timer(stream.get_executor());
  timer.arm_after(stream, options_.read_timeout);  // the handshake is part of reading the first request
  const error_code ec = co_await stream.handshake();
  timer.cancel();
  if (ec) co_return;
  co_await serve_requests(conn, options_, handler_, info);
  timer.arm_after(stream, std::chrono::seconds(1));
  co_await stream.close_notify();
  timer.cancel();
}

namespace {

// Accepts until the listener fails and hands each socket, whatever its kind, to `start`.
template <class Start>
asio::awaitable<base::Error> acceptAll(Listener& listener, const std::atomic<bool>& closed, Start& start) {
  for (;;) {
    auto [ec, accepted] = co_await listener.AcceptSocket();
    if (ec) {
      if (closed) co_return base::error(base::Condition::server_closed, kErrServerClosed);
      co_return base::Error::from_code(ec);
    }
    std::visit([&](auto& socket) { start(std::move(socket)); }, accepted);
  }
}

}  // namespace

asio::awaitable<base::Error> Server::Serve(Listener& listener) {
  listener_ = &listener;
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  auto start = [this](auto socket) {
    auto ex = socket.get_executor();
    async::spawn(ex, Session(std::move(socket), nullptr), "Session");
  };
  base::Error err = co_await acceptAll(listener, closed_, start);
  co_return err;
}

asio::awaitable<base::Error> Server::ServeTLS(Listener& listener, std::string cert_path, std::string key_path) {
  auto context = ServerTlsContext(cert_path, key_path);
  if (!context) co_return context.error();
  std::shared_ptr<asio::ssl::context> tls = std::move(*context);
  listener_ = &listener;
  auto start = [this, tls](auto socket) {
    auto ex = socket.get_executor();
    async::spawn(ex, Session(std::move(socket), tls), "Session");
  };
  base::Error err = co_await acceptAll(listener, closed_, start);
  co_return err;
}

}  // namespace sshtunnel::http
