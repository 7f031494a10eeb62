// The public edge's reverse proxy: every visitor request is routed by its Host to the HTTP forward that
// claimed the name, and relayed to the user's local service over a "forwarded-tcpip" channel of the
// user's SSH connection. Backend connections are kept open between requests, per forward.
//
//   standalonePublicHandler   drops client-supplied forwarding and internal headers, writes trusted ones
//   HTTPProxy                 finds the forward, applies its proxy options, redirects HTTPS-only forwards
//   ReverseProxy              rewrites the request, streams it and the response, passes upgrades through
//   Transport                 the pool of idle backend connections and dialPf for new ones
//
// A host that another node of a cluster holds is served by that node: the request goes to it through a
// RemoteRoute (installed by the cluster at start-up) over the same reverse proxy and pool, and that node's
// own HTTPProxy serves it into the forward.
#pragma once

#include "async/context.h"
#include "async/stream.h"
#include "base/error.h"
#include "http/edge_server.h"
#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/session/port_forward.h"
#include "sshtunnel/session/proxy_options.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sshtunnel::http {

// Request-scoped values that HTTPProxy hands to the reverse proxy's hooks.
struct tunnelMetadata {
  ssh2::ProxyConfig Proxy;  // a private copy: a running request never sees the options change
};
class RemoteRoute;
struct requestScope {
  bool publicResponse = false;            // responses are cleaned of internal headers
  std::optional<tunnelMetadata> metadata;  // set when a forward serves the host
  // The forward found for the host, looked up once per request: the pool and the dial use this very
  // forward, so a name that changes hands mid-request never mixes one forward's options with another's
  // channel.
  std::shared_ptr<ssh2::PortForward> forward;
  // Set instead of the forward when another node holds the host: the request is relayed to that node.
  std::shared_ptr<RemoteRoute> remote;
};

// A backend connection that can tell when it must no longer be reused.
class backendStream : public async::Stream {
 public:
  // What it belongs to has ended (the forward it was opened through, the route to another node).
  virtual bool Stale() const = 0;
};

// One backend connection: a stream over one "forwarded-tcpip" channel, tied to its forward's lifetime.
// Once the forward has ended, reads and writes fail at once without touching the channel; the action
// registered on the forward's context closes the channel itself. What it carries is counted in the
// forward's traffic (an idle kept connection counts as open).
class tunnelConn final : public backendStream {
 public:
  tunnelConn(std::shared_ptr<async::Stream> conn, std::shared_ptr<async::Context> ctx, async::Stop stop,
             std::weak_ptr<ssh2::PortForward> forward, std::shared_ptr<ssh2::TunnelTraffic> traffic);
  ~tunnelConn() override;

  executor_type get_executor() override { return conn_->get_executor(); }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override;
  error_code shutdown_write() override { return conn_->shutdown_write(); }
  // Withdraws the close-on-forward-end action, then closes the channel. Any thread; idempotent.
  void close() override;
  std::string remote_address() const override { return conn_->remote_address(); }
  std::string local_address() const override { return conn_->local_address(); }
  bool Stale() const override { return ctx_->done() || forward_.expired(); }

  const std::shared_ptr<async::Context>& ctx() const { return ctx_; }
  // The forward the connection was opened through (connections are reused for that forward only).
  const std::weak_ptr<ssh2::PortForward>& forward() const { return forward_; }

 private:
  std::shared_ptr<async::Stream> conn_;
  std::shared_ptr<async::Context> ctx_;
  async::Stop stop_;
  std::weak_ptr<ssh2::PortForward> forward_;
  std::shared_ptr<ssh2::TunnelTraffic> traffic_;
  std::atomic<bool> closed_{false};
};

// Opens a backend connection for `address` (host:port of the outbound request): the forward stored under
// the host (port removed, lower case) in `routes` opens a channel. Errors: "No tunnel for <host>", or the channel's.
asio::awaitable<base::Result<std::unique_ptr<tunnelConn>>> dialPf(const ForwardTable& routes, std::string network,
                                                                  std::string address);

// How dialPf opens a connection through a forward: a "forwarded-tcpip" channel (GetConn). Replaceable so
// that the edge can run against a plain local service; set it before serving starts.
using PfConnOpener =
    std::function<asio::awaitable<base::Result<std::unique_ptr<async::Stream>>>(const ssh2::PortForward&)>;
extern PfConnOpener openPfConn;

// Where HTTPProxy reads a forward's proxy options: ssh2::ProxyConfigFromContext. Replaceable in the same
// way, for options that did not come from an SSH session.
extern std::function<ssh2::ProxyConfig(const async::Context*)> forwardProxyConfig;

// The way to another node that holds a host this node does not: new connections to it, and what it must
// be told about the visitor. One object per node, kept as long as the node is: the pool keeps that node's
// idle connections under it.
class RemoteRoute {
 public:
  virtual ~RemoteRoute() = default;
  // A new connection to the node, ready for HTTP/1.1 requests.
  virtual asio::awaitable<base::Result<std::unique_ptr<backendStream>>> Dial() = 0;
  // Adds to the outbound request what the node needs to know of the visitor (address, scheme).
  virtual void Annotate(const IncomingRequest& in, bhttp::request_header<>& out) = 0;
  // Told once when a request could not be relayed (no connection, or the exchange broke before a
  // response header came back); the visitor gets the usual 502.
  virtual void Failed(std::string_view host, const base::Error& err) = 0;
};

// The route to the node named as a host's holder; null when that node cannot be reached this way. Empty
// on a single server: requests are then never relayed. Set at start-up only.
using RemoteRouteFinder = std::function<std::shared_ptr<RemoteRoute>(const RemoteHolder&)>;
extern RemoteRouteFinder remoteRouteFor;

// The reverse proxy's hooks (the request rewrite is rewriteOutboundRequest, header_rules.h).
// Response hook: a public response loses every internal header.
void modifyResponse(bhttp::fields& header, const requestScope& scope);
// Error hook: 502 with an empty body, nothing logged.
asio::awaitable<void> proxyErrorHandler(ResponseWriter& w);

struct TransportLimits {
  std::size_t maxIdleConns = 1000;
  std::size_t maxIdleConnsPerHost = 10;
  std::chrono::nanoseconds idleConnTimeout = std::chrono::seconds(60);
  // Idle connections kept per other node (they carry every visitor of that node's hosts), and for how
  // long: less than the other node's read timeout (60 s by default), so that it is this side that lets a
  // connection go rather than the other closing one just as a request goes out on it.
  std::size_t maxIdleConnsPerNode = 64;
  std::chrono::nanoseconds idleNodeConnTimeout = std::chrono::seconds(30);
};

struct BackendConn;

// Keep-alive backend connections. Idle ones are kept per forward (the same PortForward object, still
// live) within the limits, and closed after the idle timeout, or as soon as the other side closes them.
class Transport {
 public:
  explicit Transport(TransportLimits limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  struct Lease {
    std::shared_ptr<BackendConn> conn;
    bool reused = false;
  };
  // An idle connection of the forward, else a new channel through it.
  asio::awaitable<base::Result<Lease>> Get(std::shared_ptr<ssh2::PortForward> forward);
  // An idle connection to the other node, else a new one.
  asio::awaitable<base::Result<Lease>> Get(std::shared_ptr<RemoteRoute> route);
  // Returns a connection whose exchange completed cleanly; it joins the pool or is closed.
  void Put(std::shared_ptr<BackendConn> conn);
  // Closes the idle connections kept under `key` (a forward or a route that is gone). Any thread.
  void CloseIdle(const void* key);

  std::size_t IdleCount() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(TransportLimits limits = {}) : transport_(std::make_shared<Transport>(limits)) {}
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, IncomingRequest& in, const requestScope& scope);
  Transport& transport() { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

// The edge's request handler: routes by Host, applies the forward's options and relays through the
// reverse proxy. A public proxy cleans every response of internal headers.
class HTTPProxy {
 public:
  // `routes`: the table hosts are looked up in (the server's host routes); it outlives the proxy.
  HTTPProxy(bool isPublic, TransportLimits limits, ForwardTable& routes)
      : Public(isPublic), proxy_(limits), routes_(&routes) {}

  const bool Public;

  // `handedOver`: the request came from another node of the cluster, which found that this node holds
  // the host; it is served here or refused, never relayed again (two nodes that disagree for a moment
  // about a holder must not pass a request back and forth).
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, IncomingRequest& r, bool handedOver = false);
  ReverseProxy& reverseProxy() { return proxy_; }

  // The address of the HTTPS listener once it is bound ("host:port", or a socket path), so that
  // --https-only redirects go to its port (none for 443, or when it has no port) rather than to the
  // visitor's HTTP port. Unset: redirects keep the visitor's Host as it came. Any thread.
  void SetHTTPSListenAddr(const std::string& addr);

 private:
  // A request for a live forward: the owner's access rules, the HTTPS redirect, then the reverse proxy.
  asio::awaitable<void> serveForward(ResponseWriter& w, IncomingRequest& r, const requestScope& scope,
                                     const std::string& scheme, const std::string& host);

  ForwardTable& routes() const;

  ReverseProxy proxy_;
  ForwardTable* const routes_;
  // The port part of redirect URLs ("" for none); null without an HTTPS listener.
  std::atomic<std::shared_ptr<const std::string>> httpsPort_;
};

// The handler of both public listeners: throws away the forwarding and internal headers a client sent,
// writes trustworthy ones, and passes the request to the proxy.
EdgeHandler standalonePublicHandler(std::shared_ptr<HTTPProxy> proxy);

// What that handler does with one request. `handedOver`: the request came from another node, which
// vouched for the visitor's address and scheme (IncomingRequest::SetPeer); the same header rules apply
// to that visitor, and the request is not relayed again.
asio::awaitable<void> servePublicRequest(HTTPProxy& proxy, ResponseWriter& w, IncomingRequest& r, bool handedOver);

}  // namespace sshtunnel::http
