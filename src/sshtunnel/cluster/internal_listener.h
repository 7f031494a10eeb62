// The internal listener: where the other nodes of the cluster hand this node the visitors of the hosts and
// aliases it holds. Each connection must first authenticate with the cluster secret (node_auth.h); a
// connection that fails is closed with a warn line. After that it carries HTTP/1.1 requests, kept alive
// between them:
//   - a visitor's request, with the visitor's address and scheme in a field (handoff_protocol.h) that only
//     such a connection may set: it is served by this node's public HTTPProxy exactly as if the visitor had
//     come here (forwarding headers, owner's access rules against the real visitor address, HTTPS-only
//     redirect, Basic auth, request log, streaming, WebSocket), and never passed on again;
//   - a request for an alias held here, which after the same checks as a local direct-tcpip channel
//     switches protocols and carries the connecting user's channel to a new forwarded-tcpip channel.
#pragma once

#include "async/listen.h"
#include "http/edge_server.h"
#include "sshtunnel/cluster/node_auth.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/proxy.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace sshtunnel::cluster {

// Connections that may be proving the secret at once; the ones beyond are closed as they come. A node
// facing a burst of visitors for names held elsewhere opens one internal connection per visitor that finds
// no idle one, all from one address, so the bound sits well above such a burst (and is not per address:
// that would refuse the nodes themselves first).
inline constexpr int kMaxAuthenticating = 512;

class InternalListener : public std::enable_shared_from_this<InternalListener> {
 public:
  InternalListener(std::unique_ptr<Listener> listener, NodeCredentials self, std::chrono::nanoseconds authTimeout,
                   std::shared_ptr<http::HTTPProxy> proxy, ForwardState& local, http::EdgeServerOptions edge,
                   int maxAuthenticating = kMaxAuthenticating);
  InternalListener(const InternalListener&) = delete;
  InternalListener& operator=(const InternalListener&) = delete;

  // Accepts on `io` until Close (the accept task keeps the listener alive); each connection lives on a
  // strand of the connection pool.
  void Start(asio::io_context& io);
  std::string Addr() const { return addr_; }
  // Stops accepting; connections in progress go on. On the io_context's thread.
  void Close();
  // Connections closed unheard because too many others were still proving the secret.
  std::uint64_t RefusedBusy() const { return refusedBusy_.load(std::memory_order_relaxed); }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<InternalListener> self);
  static asio::awaitable<void> serveConn(std::shared_ptr<InternalListener> self,
                                         std::shared_ptr<async::Stream> stream);

  std::unique_ptr<Listener> listener_;
  const std::string addr_;
  const NodeCredentials self_;
  const std::chrono::nanoseconds authTimeout_;
  const int maxAuthenticating_;
  std::atomic<int> authenticating_{0};
  std::atomic<std::uint64_t> refusedBusy_{0};
  std::shared_ptr<http::EdgeServer> edge_;
  std::atomic<bool> closed_{false};
};

// The handler of authenticated internal connections (exposed for tests that serve a stream directly).
// `local`: this node's tables (aliases, operations), which outlive the handler.
http::EdgeHandler internalHandler(std::shared_ptr<http::HTTPProxy> proxy, ForwardState& local);

}  // namespace sshtunnel::cluster
