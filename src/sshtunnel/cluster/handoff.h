// Visitors on another node: a request for a host, or a direct-tcpip channel to an alias, that reaches a
// node which does not hold the name goes to the node that does (its holder as the cluster's tables name
// it), over an authenticated internal connection, and that node serves it as if it had arrived there.
//
// The sending side plugs into the edge and the alias room through their hook values (forward/ knows
// nothing of the cluster): HTTP requests through http::remoteRouteFor, relayed by the same reverse proxy
// and pool as tunnel requests, with one RemoteRoute per node whose kept-alive connections the pool holds
// (a bounded number idle per node, closed after the idle timeout; a kept connection found dead before a
// response began is retried once on a fresh one for requests that may be sent twice); aliases through
// openRemoteAlias(), one internal connection per channel. A route goes, with its idle connections, when its
// node leaves the cluster's membership. The receiving side is the InternalListener.
//
// Failures: a node that cannot be reached, refuses this node's proof, or breaks off before answering
// costs the visitor a 502 (a channel rejection for an alias) and the operator a warn line (a few per
// window, with the number left out); both are counted (cluster_handoffs_total, cluster_handoff_failures_total).
#pragma once

#include "async/stream.h"
#include "base/error.h"
#include "sshtunnel/cluster/internal_listener.h"
#include "sshtunnel/cluster/node_auth.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/forward/http/proxy.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace sshtunnel::cluster {

struct HandoffOptions {
  NodeCredentials self;
  std::string listenAddr;  // the internal listener ("host:port")
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(5);  // name resolution and TCP connect
  std::chrono::nanoseconds authTimeout = std::chrono::seconds(5);  // the whole authentication exchange
  http::EdgeServerOptions edge;  // the internal listener's HTTP timeouts
  // This node's tables: the aliases other nodes' users reach here, and this node's part of the operations.
  // Required; they outlive the hand-off.
  ForwardState* local = nullptr;
};

// A new authenticated connection to the node; fails unless the node at that address proves the secret
// and is the node named.
asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> DialNode(RemoteHolder holder, NodeCredentials self,
                                                                     std::chrono::nanoseconds dialTimeout,
                                                                     std::chrono::nanoseconds authTimeout);

class Handoff {
 public:
  // Binds the internal listener, accepts on `io`, and installs the hooks that send visitors to other
  // nodes. At start-up, before any listener accepts (the hooks are read without a lock). `proxy` is the
  // public listeners' proxy, which serves the visitors other nodes hand over.
  static base::Result<std::shared_ptr<Handoff>> Start(asio::io_context& io, HandoffOptions options,
                                                      std::shared_ptr<http::HTTPProxy> proxy);
  ~Handoff();

  std::string ListenAddr() const { return listener_->Addr(); }
  // The cluster's members changed (node id -> internal address): the routes to nodes that are gone, and
  // their idle connections, go too. Any thread.
  void KeepRoutesOf(const std::unordered_map<std::string, std::string>& members);
  // The routes to other nodes kept now.
  std::size_t RouteCount() const;
  // Stops accepting and removes the hooks (tests; a running server never stops handing off). On the
  // io_context's thread, with no request in flight.
  void Close();

  struct State;

 private:
  Handoff(std::shared_ptr<State> state, std::shared_ptr<InternalListener> listener)
      : state_(std::move(state)), listener_(std::move(listener)) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<InternalListener> listener_;
};

// What main calls when the cluster is on: this node's id (cluster_node_id, else the host name), the
// internal listener's address (cluster_listen_addr, required) and the secret's bytes as read from
// cluster_secret_file (at least kMinNodeSecretSize bytes). The listener's timeouts are the public ones.
base::Result<std::shared_ptr<Handoff>> StartHandoff(asio::io_context& io, const Settings& settings,
                                                    std::string secret, std::shared_ptr<http::HTTPProxy> proxy,
                                                    ForwardState& local);

}  // namespace sshtunnel::cluster
