// Handlers that answer with a whole response (monitoring, admin), served by the edge server: the request's
// body is read whole first, up to a limit, and the response leaves in one write.
#pragma once

#include "async/listen.h"
#include "base/error.h"
#include "http/edge_server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sshtunnel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

struct RequestInfo {
  std::string remote_addr;  // "ip:port", or the socket path's peer ("@") for Unix sockets
  bool tls = false;
};

using Handler = std::function<asio::awaitable<Response>(Request&, const RequestInfo&)>;

// Runs once a request's header is in, before its body is read. A response it returns is sent instead of
// reading the body and calling the handler, and the connection then closes (the body stays unread):
// callers that refuse most requests (no credentials) need not read what strangers send.
using Screen = std::function<std::optional<Response>(const Request&)>;

// An edge handler serving `handler`: the screen's answer if it has one; else the body read whole (a body
// over `bodyLimit`, a malformed one or one cut short is answered "400 Bad Request" and the connection
// closes), the handler called, and its response written with its Content-Length in one write (the header
// alone for HEAD). The connection is kept alive when both the request and the response allow it.
EdgeHandler WholeResponses(Handler handler, std::size_t bodyLimit, Screen screen = {});

struct ServerOptions {
  // Zero means no limit. read_timeout covers the body (and the TLS handshake), read_header_timeout the
  // header (defaults to read_timeout), write_timeout the response from its first byte, idle_timeout the
  // wait for the next request and its header on a kept-alive connection (defaults to read_timeout).
  // The handler's own time is not bounded.
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::size_t body_limit = 1 << 20;
  Screen screen;
};

// The edge server with stage deadlines from `options`, serving a whole-response handler.
class Server {
 public:
  Server(ServerOptions options, Handler handler);

  // Serves until the listener fails; returns the error (kErrServerClosed after Close()).
  asio::awaitable<base::Error> Serve(Listener& listener) { return edge_.Serve(listener); }
  // The same over TLS: the certificate chain and key are read when serving starts.
  asio::awaitable<base::Error> ServeTLS(Listener& listener, std::string cert_path, std::string key_path) {
    return edge_.ServeTLS(listener, std::move(cert_path), std::move(key_path));
  }

  void Close() { edge_.Close(); }

 private:
  EdgeServer edge_;
};

// A plain-text response with the given status, as Go-style handlers write errors ("404 page not found").
Response TextResponse(const Request& req, beast::http::status status, std::string body);

}  // namespace sshtunnel::http
