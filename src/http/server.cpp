#include "http/server.h"

#include <memory>
#include <utility>

namespace sshtunnel::http {
namespace {

struct Whole {
  Handler handler;
  std::size_t bodyLimit;
  Screen screen;
};

// Reads the rest of the request's body into `body`; false when it is over `limit`, malformed or cut short.
asio::awaitable<bool> readBody(IncomingRequest& in, std::string& body, std::size_t limit) {
  if (const auto length = in.ContentLength()) {
    if (*length > limit) co_return false;  // refused before a byte of it is read
    body.reserve(static_cast<std::size_t>(*length));
  }
  const error_code continued = co_await in.Continue();
  if (continued) co_return false;
  for (;;) {
    asio::const_buffer piece;
    const error_code ec = co_await in.ReadBody(piece);
    if (ec) co_return false;
    if (piece.size() == 0) co_return true;
    if (piece.size() > limit - body.size()) co_return false;
    body.append(static_cast<const char*>(piece.data()), piece.size());
  }
}

// Writes `res` with its Content-Length: header and body in one write, the header alone for HEAD.
asio::awaitable<void> writeWhole(ResponseWriter& w, Response& res) {
  res.prepare_payload();
  w.Header() = std::move(res.base());
  const error_code ec = co_await w.Write(asio::buffer(res.body()));
  if (ec) co_return;
  co_await w.Finish();
}

asio::awaitable<void> serveWhole(const Whole& whole, ResponseWriter& w, IncomingRequest& in) {
  // The edge is done with the header's fields: they move into the handler's request.
  Request req(std::move(in.Header()));
  if (whole.screen) {
    if (std::optional<Response> early = whole.screen(req)) {
      w.CloseAfter();
      co_await writeWhole(w, *early);
      co_return;
    }
  }
  if (in.HasBody()) {
    const bool read = co_await readBody(in, req.body(), whole.bodyLimit);
    if (!read) {
      Response bad(bhttp::status::bad_request, req.version());
      bad.body() = "400 Bad Request";
      w.CloseAfter();
      co_await writeWhole(w, bad);
      co_return;
    }
  }
  const RequestInfo info{in.RemoteAddr(), in.TLS()};
  Response res = co_await whole.handler(req, info);
  if (!res.keep_alive()) w.CloseAfter();
  co_await writeWhole(w, res);
}

EdgeServerOptions edgeOptions(const ServerOptions& o) {
  const auto header = o.read_header_timeout.count() > 0 ? o.read_header_timeout : o.read_timeout;
  const auto idle = o.idle_timeout.count() > 0 ? o.idle_timeout : (o.read_timeout.count() > 0 ? o.read_timeout : header);
  EdgeServerOptions edge;
  edge.read_timeout = o.read_timeout;
  edge.write_timeout = o.write_timeout;
  edge.stage_deadlines = true;
  edge.header_timeout = header;
  edge.idle_timeout = idle;
  return edge;
}

}  // namespace

EdgeHandler WholeResponses(Handler handler, std::size_t bodyLimit, Screen screen) {
  // The edge server holds its handler for as long as it serves connections.
  return [whole = Whole{std::move(handler), bodyLimit, std::move(screen)}](ResponseWriter& w, IncomingRequest& in) {
    return serveWhole(whole, w, in);
  };
}

Server::Server(ServerOptions options, Handler handler)
    : edge_(edgeOptions(options), WholeResponses(std::move(handler), options.body_limit, std::move(options.screen))) {}

Response TextResponse(const Request& req, bhttp::status status, std::string body) {
  Response res(status, req.version());
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.body() += "\n";
  res.keep_alive(req.keep_alive());
  return res;
}

}  // namespace sshtunnel::http
