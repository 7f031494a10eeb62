// A small HTTP/1.1 server on Beast for handlers that answer with a whole response (monitoring, admin and
// the public edge's fixed answers), over plain or TLS connections from a Listener.
#pragma once

#include "async/listen.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/message.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

struct ServerOptions {
  // Zero means no limit. read_timeout covers a whole request (header and body), read_header_timeout the
  // header only (defaults to read_timeout), write_timeout the response, idle_timeout the wait for the
  // next request on a kept-alive connection (defaults to read_timeout).
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  std::size_t body_limit = 1 << 20;
  // Runs once a request's header is in, before its body is read. A response it returns is sent instead of
  // reading the body and calling the handler, and the connection then closes (the body stays unread):
  // callers that refuse most requests (no credentials) need not read what strangers send.
  std::function<std::optional<Response>(const Request&)> screen;
};

// The orderly end of serving after Close().
inline constexpr const char* kErrServerClosed = "http: Server closed";

class Server {
 public:
  Server(ServerOptions options, Handler handler);

  // Serves until the listener fails; returns the error (kErrServerClosed after Close()).
  asio::awaitable<base::Error> Serve(Listener& listener);
  // The same over TLS: the certificate chain and key are read when serving starts.
  asio::awaitable<base::Error> ServeTLS(Listener& listener, std::string cert_path, std::string key_path);

  void Close();

 private:
  template <class Socket>
  asio::awaitable<void> Session(Socket socket, std::shared_ptr<asio::ssl::context> tls);

  ServerOptions options_;
  Handler handler_;
  std::atomic<bool> closed_{false};
  Listener* listener_ = nullptr;
};

// A plain-text response with the given status, as Go-style handlers write errors ("404 page not found").
Response TextResponse(const Request& req, beast::http::status status, std::string body);

}  // namespace sshtunnel::http
