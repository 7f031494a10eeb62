#include "http/server.h"

#include "async/socket_stream.h"
#include "async/task.h"
#include "base/condition.h"
#include "http/tls_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fstream>
#include <sstream>

namespace sshtunnel::http {
namespace {

using boost::system::error_code;
namespace bhttp = beast::http;

template <class Protocol>
using PlainStream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

template <class Stream>
auto& lowest(Stream& s) {
  if constexpr (requires { s.next_layer(); }) {
    return s.next_layer();
  } else {
    return s;
  }
}

template <class Stream>
void set_expiry(Stream& s, std::chrono::nanoseconds t) {
  auto& base = lowest(s);
  if (t.count() > 0) {
    base.expires_after(t);
  } else {
    base.expires_never();
  }
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const ServerOptions& options, const Handler& handler,
                                     const RequestInfo& info) {
  beast::flat_buffer buffer;
  const auto header_timeout =
      options.read_header_timeout.count() > 0 ? options.read_header_timeout : options.read_timeout;
  const auto idle_timeout = options.idle_timeout.count() > 0 ? options.idle_timeout : options.read_timeout;
  bool first = true;
  for (;;) {
    set_expiry(stream, first ? header_timeout : (idle_timeout.count() > 0 ? idle_timeout : header_timeout));
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options.body_limit);
    parser.header_limit(1 << 20);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, async::use_tuple);
    if (hec) co_return;
    if (options.screen) {
      if (std::optional<Response> early = options.screen(parser.get())) {
        early->keep_alive(false);
        early->prepare_payload();
        set_expiry(stream, options.write_timeout);
        co_await bhttp::async_write(stream, *early, async::use_tuple);
        co_return;
      }
    }
    set_expiry(stream, options.read_timeout);
    if (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, async::use_tuple);
      if (bec) {
        Response bad(bhttp::status::bad_request, 11);
        bad.set(bhttp::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        set_expiry(stream, options.write_timeout);
        co_await bhttp::async_write(stream, bad, async::use_tuple);
        co_return;
      }
    }
    Request req = parser.release();
    Response res = co_await handler(req, info);
    res.keep_alive(req.keep_alive() && res.keep_alive());
    res.prepare_payload();
    set_expiry(stream, options.write_timeout);
    error_code wec;
    if (req.method() == bhttp::verb::head) {
      // A HEAD answer carries the header of the GET answer (its Content-Length included) and no body.
      bhttp::response_serializer<bhttp::string_body> sr(res);
      auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, async::use_tuple);
      wec = hec;
    } else {
      auto [ec, wn] = co_await bhttp::async_write(stream, res, async::use_tuple);
      wec = ec;
    }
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
  using Protocol = typename Socket::protocol_type;
  RequestInfo info{peer_of(socket), tls != nullptr};
  async::set_no_delay(socket);
  PlainStream<Protocol> plain(std::move(socket));
  if (tls) {
    asio::ssl::stream<PlainStream<Protocol>> stream(std::move(plain), *tls);
    set_expiry(stream, options_.read_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, async::use_tuple);
    if (ec) co_return;
    co_await serve_requests(stream, options_, handler_, info);
    set_expiry(stream, std::chrono::seconds(1));
    co_await stream.async_shutdown(async::use_tuple);
  } else {
    co_await serve_requests(plain, options_, handler_, info);
    error_code ignored;
    plain.socket().shutdown(Socket::shutdown_send, ignored);
  }
}

asio::awaitable<base::Error> Server::Serve(Listener& listener) {
  listener_ = &listener;
  for (;;) {
    auto [ec, accepted] = co_await listener.AcceptSocket();
    if (ec) {
      if (closed_) co_return base::error(base::Condition::server_closed, kErrServerClosed);
      co_return base::Error::from_code(ec);
    }
    std::visit(
        [&](auto& s) {
          auto ex = s.get_executor();
          async::spawn(ex, Session(std::move(s), nullptr), "Session");
        },
        accepted);
  }
}

asio::awaitable<base::Error> Server::ServeTLS(Listener& listener, std::string cert_path, std::string key_path) {
  auto context = ServerTlsContext(cert_path, key_path);
  if (!context) co_return context.error();
  std::shared_ptr<asio::ssl::context> tls = std::move(*context);
  listener_ = &listener;
  for (;;) {
    auto [aec, accepted] = co_await listener.AcceptSocket();
    if (aec) {
      if (closed_) co_return base::error(base::Condition::server_closed, kErrServerClosed);
      co_return base::Error::from_code(aec);
    }
    std::visit(
        [&](auto& s) {
          auto ex = s.get_executor();
          async::spawn(ex, Session(std::move(s), tls), "Session");
        },
        accepted);
  }
}

}  // namespace sshtunnel::http
