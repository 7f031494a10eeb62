#include "sshtunnel/cluster/internal_listener.h"

#include "async/completion.h"
#include "async/task.h"
#include "http/message_rules.h"
#include "log/logger.h"
#include "sshtunnel/cluster/handoff_protocol.h"
#include "sshtunnel/cluster/ops.h"
#include "sshtunnel/cluster/log_budget.h"
#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/plugin/standalone_plugin.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <boost/beast/core/string.hpp>

#include <mutex>

namespace sshtunnel::cluster {

namespace bhttp = boost::beast::http;

namespace {

using namespace std::chrono_literals;

// A stranger hammering the internal port must not flood the log: at most a few refusal lines per window.
LogBudget& refusalLog() {
  static LogBudget budget;
  return budget;
}

void logRefusal(const std::string& remoteAddr, std::string_view reason) {
  const auto suppressed = refusalLog().take();
  if (!suppressed) return;
  if (*suppressed > 0) {
    logging::warn("Internal connection refused",
                  {{"remoteAddr", remoteAddr}, {"reason", reason}, {"suppressed", *suppressed}});
  } else {
    logging::warn("Internal connection refused", {{"remoteAddr", remoteAddr}, {"reason", reason}});
  }
}

asio::awaitable<void> badHandoff(http::ResponseWriter& w) {
  w.Header() = bhttp::response_header<>();
  w.Header().result(bhttp::status::bad_request);
  w.CloseAfter();
  co_await w.WriteWhole({});
}

// A refused alias request: the holder's reason travels back for the user's channel rejection.
asio::awaitable<void> refuseAlias(http::ResponseWriter& w, bhttp::status status, const RemoteAliasRefusal& refusal) {
  w.Header().result(status);
  w.Header().set(kRefusalField, FormatRefusal(refusal));
  co_await w.WriteWhole({});
}

// The connecting user's side of the policy check, which a plugin here decides; without the facts (and a
// plugin to ask) it is refused as a local connection without an identity would be.
asio::awaitable<standaloneDecision> checkConnector(const std::optional<standalonePrivateConnector>& connector,
                                                  const ssh2::PortForward& target) {
  if (connector) co_return co_await standalonePluginCheckPrivateConnectFrom(*connector, target);
  if (!currentStandalonePlugin()) co_return standaloneDecision{};
  co_return standaloneDecision{false, "authenticated identity missing"};
}

// The same steps as a local direct-tcpip channel to the alias, then the connection becomes the channel.
asio::awaitable<void> serveAlias(http::ResponseWriter& w, http::IncomingRequest& r, ForwardState& local) {
  auto& h = r.Header();
  const std::string key(h[kAliasField]);
  std::optional<standalonePrivateConnector> connector;
  if (h.count(kConnectorField) > 0) {
    connector = ParseConnector(h[kConnectorField]);
    if (!connector || h.count(kConnectorField) != 1) {
      co_await badHandoff(w);
      co_return;
    }
  }
  auto target = local.aliases->Get(key);
  // (Each refusal is named before its co_await: GCC 12 destroys a temporary built inside one twice.)
  if (!target) {
    const RemoteAliasRefusal unknown{ssh::open_failure::kConnectFailed, "Unknown alias/port combination " + key};
    co_await refuseAlias(w, bhttp::status::not_found, unknown);
    co_return;
  }
  const standaloneDecision decision = co_await checkConnector(connector, *target);
  if (!decision.allowed) {
    const RemoteAliasRefusal denied{ssh::open_failure::kAdministrativelyProhibited,
                                    sanitizeStandaloneValue(decision.reason, 200)};
    co_await refuseAlias(w, bhttp::status::forbidden, denied);
    co_return;
  }
  if (target->Ctx->done()) {
    const RemoteAliasRefusal closed{ssh::open_failure::kConnectFailed, "Tunnel has closed"};
    co_await refuseAlias(w, bhttp::status::gone, closed);
    co_return;
  }
  auto opened = co_await target->GetChannel();
  if (!opened) {
    const RemoteAliasRefusal failed{ssh::open_failure::kConnectFailed, "Couldn't open remote channel"};
    co_await refuseAlias(w, bhttp::status::bad_gateway, failed);
    co_return;
  }
  std::shared_ptr<async::Stream> channel = std::move(*opened);
  w.Header().result(bhttp::status::switching_protocols);
  w.Header().set(bhttp::field::connection, "Upgrade");
  w.Header().set(bhttp::field::upgrade, kAliasUpgrade);
  if (co_await w.WriteHeader()) {
    channel->close();
    co_return;
  }
  auto hijacked = w.Hijack();
  if (hijacked.pending.size() > 0) {
    auto written = co_await channel->write_one(hijacked.pending);
    if (written.ec) {
      channel->close();
      co_return;
    }
  }
  // The server closes the connection once this handler returns, so the handler waits until the bridge
  // has let go of it: its last reference fires `released`.
  async::Completion released;
  std::shared_ptr<async::Stream> peer(&hijacked.stream, [released](async::Stream*) mutable { released.fire(); });
  (void)bridgePrivateTCPChannels(*target, std::move(peer), std::move(channel));
  co_await released.async_wait(async::use_tuple);
}

asio::awaitable<void> serveInternal(std::shared_ptr<http::HTTPProxy> proxy, http::ResponseWriter& w,
                                    http::IncomingRequest& r, ForwardState& local) {
  auto& h = r.Header();
  const auto visitors = h.count(kVisitorField);
  if (visitors == 1) {
    const auto visitor = ParseVisitor(h[kVisitorField]);
    if (!visitor) {
      co_await badHandoff(w);
      co_return;
    }
    EraseHandoffFields(h);
    r.SetPeer(visitor->address, visitor->tls);
    co_await http::servePublicRequest(*proxy, w, r, /*handedOver=*/true);
    co_return;
  }
  // The operator's and the plugin's operations over the cluster: this node's part only.
  if (visitors == 0 && h.count(kAliasField) == 0 && IsOpsRequest(r)) {
    co_await ServeOpsRequest(w, r, local);
    co_return;
  }
  if (visitors == 0 && h.count(kAliasField) == 1 && r.IsUpgrade() &&
      boost::beast::iequals(http::upgradeType(h), kAliasUpgrade)) {
    co_await serveAlias(w, r, local);
    co_return;
  }
  co_await badHandoff(w);
}

}  // namespace

http::EdgeHandler internalHandler(std::shared_ptr<http::HTTPProxy> proxy, ForwardState& local) {
  return [proxy = std::move(proxy), &local](http::ResponseWriter& w, http::IncomingRequest& r) {
    return serveInternal(proxy, w, r, local);
  };
}

InternalListener::InternalListener(std::unique_ptr<Listener> listener, NodeCredentials self,
                                   std::chrono::nanoseconds authTimeout, std::shared_ptr<http::HTTPProxy> proxy,
                                   ForwardState& local, http::EdgeServerOptions edge, int maxAuthenticating)
    : listener_(std::move(listener)),
      addr_(listener_->Addr()),
      self_(std::move(self)),
      authTimeout_(authTimeout),
      maxAuthenticating_(maxAuthenticating),
      edge_(std::make_shared<http::EdgeServer>(std::move(edge), internalHandler(std::move(proxy), local))) {}

void InternalListener::Start(asio::io_context& io) {
  async::spawn(io, acceptLoop(shared_from_this()), "internal listener");
}

void InternalListener::Close() {
  if (closed_.exchange(true)) return;
  (void)listener_->Close();
}

asio::awaitable<void> InternalListener::acceptLoop(std::shared_ptr<InternalListener> self) {
  for (;;) {
    auto accepted = co_await self->listener_->Accept();
    if (!accepted) {
      if (!self->closed_.load()) {
        logging::error("Internal listener failed", {{"addr", self->addr_}, {"err", accepted.error()}});
      }
      co_return;
    }
    std::shared_ptr<async::Stream> stream = std::move(*accepted);
    // Nobody is known before the proof: a bounded number of connections may be proving themselves, and
    // the rest are closed at once rather than each holding a socket for the whole proof timeout.
    if (self->authenticating_.fetch_add(1) >= self->maxAuthenticating_) {
      self->authenticating_.fetch_sub(1);
      self->refusedBusy_.fetch_add(1, std::memory_order_relaxed);
      logRefusal(stream->remote_address(), "too many connections authenticating");
      stream->close();
      continue;
    }
    auto ex = stream->get_executor();
    async::spawn(ex, serveConn(self, std::move(stream)), "internal connection");
  }
}

asio::awaitable<void> InternalListener::serveConn(std::shared_ptr<InternalListener> self,
                                                 std::shared_ptr<async::Stream> stream) {
  auto peer = co_await AuthenticateListener(*stream, self->self_, self->authTimeout_);
  self->authenticating_.fetch_sub(1);
  if (!peer) {
    logRefusal(stream->remote_address(), peer.error().message());
    stream->close();
    co_return;
  }
  co_await self->edge_->ServeConn(std::move(stream), false);
}

}  // namespace sshtunnel::cluster
