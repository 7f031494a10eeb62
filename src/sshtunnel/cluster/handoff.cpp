/*
 * Passes a visitor to the cluster node that holds the name asked for. Handoff::Start validates the
 * node's identity, starts the internal listener and installs two process-wide hooks: one hands out
 * a route for HTTP requests, the other opens a private alias as an upgraded connection. Both dial
 * through DialNode, which connects, authenticates and checks that the expected node answered.
 * Routes are shared in a map under a mutex, and the connections opened for them refer back to them
 * weakly, so that dropping a route makes its idle connections stale. Close takes the hooks out
 * again and stops the listener.
 */
#include "sshtunnel/cluster/handoff.h"

#include "async/replay_stream.h"
#include "async/socket_stream.h"
#include "async/task.h"
#include "http/edge_server.h"
#include "log/logger.h"
#include "sshtunnel/cluster/handoff_protocol.h"
#include "sshtunnel/cluster/log_budget.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace sshtunnel::cluster {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

// How long a node may take to answer an alias request: it opens a channel to the alias's owner first.
constexpr auto kAliasAnswerTimeout = 30s;
// Limits the answer's header, which comes from another process, so that it cannot grow the buffer
// without bound.
constexpr std::uint32_t kAliasAnswerHeaderLimit = 16 * 1024;
// The text a visitor gets when the hand-off fails; the actual cause goes to the log.
const std::string kChannelOpenFailed = "Couldn't open remote channel";

// Closes a connection that is still being set up when its time is up. The handler holds the state, so a
// timer that fires after the setup ended touches nothing but it.
struct SetupDeadline {
  // The flags have no lock, so the timer's handler and finish() have to run on the same executor,
  // one after the other.
  struct State {
    bool finished = false;
    bool passed = false;
    std::function<void()> onExpiry;
  };

  SetupDeadline(asio::any_io_executor ex, std::chrono::nanoseconds timeout, std::function<void()> onExpiry)
      : timer(ex), state(std::make_shared<State>()) {
    state->onExpiry = std::move(onExpiry);
    timer.expires_after(timeout);
    timer.async_wait([s = state](const async::error_code& ec) {
      // An error code means the timer was cancelled. The flag is needed as well: a timer that
      // expired just before finish() has its handler queued already, and cancel cannot call that
      // one back.
      if (ec || s->finished) return;
      s->passed = true;
      s->onExpiry();
    });
  }
  ~SetupDeadline() { finish(); }
  void finish() {
    if (state->finished) return;
    state->finished = true;
    // Lets go of what the callback captured, and makes sure that a connection whose setup is over
    // is not closed by it later.
    state->onExpiry = nullptr;
    timer.cancel();
  }

  asio::steady_timer timer;
  std::shared_ptr<State> state;
};

// A kept connection to another node; stale once the route it was opened for is gone.
class NodeConn final : public http::backendStream {
 public:
  NodeConn(std::shared_ptr<async::Stream> inner, std::weak_ptr<const void> route)
      : inner_(std::move(inner)), route_(std::move(route)) {}
  ~NodeConn() override { close(); }

  executor_type get_executor() override { return inner_->get_executor(); }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override {
    return inner_->read_some(buffer);
  }
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override {
    return inner_->write(buffers);
  }
  async::error_code shutdown_write() override { return inner_->shutdown_write(); }
  // Any thread; the close itself runs on the stream's executor, in order with its other operations.
  void close() override {
    // The destructor and explicit calls can both get here, from different threads; the exchange
    // lets just the first one through.
    if (closed_.exchange(true)) return;
    // The lambda holds its own reference to the stream, because this object may be destroyed
    // before the executor gets to run it.
    asio::dispatch(inner_->get_executor(), [c = inner_] { c->close(); });
  }
  std::string remote_address() const override { return inner_->remote_address(); }
  std::string local_address() const override { return inner_->local_address(); }
  // Needs no lock or list: once the route has left the map and no request holds it, the weak
  // pointer expires.
  bool Stale() const override { return route_.expired(); }

 private:
  std::shared_ptr<async::Stream> inner_;
  std::weak_ptr<const void> route_;
  std::atomic<bool> closed_{false};
};

// A holder that stays unreachable fails every visitor of its names: a few lines per window say so.
void logFailure(const RemoteHolder& holder, std::string_view what, std::string_view name, const base::Error& err) {
  // One budget for the whole process, shared by HTTP and alias failures. No value from take()
  // means that this line is dropped; a number above zero is logged along with the line as the
  // count left out.
  static LogBudget budget;
  const auto suppressed = budget.take();
  if (!suppressed) return;
  if (*suppressed > 0) {
    logging::warn("Hand-off to another node failed", {{"node", holder.nodeId},
                                                      {"nodeAddr", holder.address},
                                                      {what, name},
                                                      {"err", err.message()},
                                                      {"suppressed", *suppressed}});
  } else {
    logging::warn("Hand-off to another node failed",
                  {{"node", holder.nodeId}, {"nodeAddr", holder.address}, {what, name}, {"err", err.message()}});
  }
}

// Built once in Start and shared as const, so routes and alias requests read it from different
// coroutines without a lock.
struct DialConfig {
  NodeCredentials self;
  std::chrono::nanoseconds dialTimeout;
  std::chrono::nanoseconds authTimeout;
};

// "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> splitAddress(const std::string& address) {
  // The last colon separates the port, so "[fd00::1]:7000" gives "fd00::1" and "7000". The port is
  // not checked here; a bad one fails when it is resolved.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return base::Error("not a HOST:PORT address: " + address);
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::move(host), address.substr(colon + 1)};
}

class NodeRoute final : public http::RemoteRoute, public std::enable_shared_from_this<NodeRoute> {
 public:
  NodeRoute(std::shared_ptr<const DialConfig> config, RemoteHolder holder)
      : config_(std::move(config)), holder_(std::move(holder)) {}

  asio::awaitable<base::Result<std::unique_ptr<http::backendStream>>> Dial() override {
    auto dialed = co_await DialNode(holder_, config_->self, config_->dialTimeout, config_->authTimeout);
    if (!dialed) co_return dialed.error();
    // Turned into a shared pointer because NodeConn::close hands a second reference to the
    // stream's executor.
    std::shared_ptr<async::Stream> inner = std::move(*dialed);
    // shared_from_this requires that the route is owned by a shared_ptr, as the ones made in
    // routeFor are. The connection must hold it weakly: a strong reference would keep the route
    // alive and Stale() would not turn true.
    co_return std::unique_ptr<http::backendStream>(
        std::make_unique<NodeConn>(std::move(inner), std::weak_ptr<const void>(shared_from_this())));
  }

  void Annotate(const http::IncomingRequest& in, bhttp::request_header<>& out) override {
    // A visitor's own fields of these names go no further; the node vouches for what it saw itself.
    EraseHandoffFields(out);
    // The holder sees this node as its peer, so the visitor's address and whether it came over TLS
    // have to travel in a field. It is set after the erasing, which would otherwise remove it too.
    out.set(kVisitorField, FormatVisitor({in.RemoteAddr(), in.TLS()}));
  }

  void Failed(std::string_view host, const base::Error& err) override {
    // The metric counts each failure, while the log line may be dropped by the budget.
    metrics::clusterHandoffFailures().Inc({"http"});
    logFailure(holder_, "host", host, err);
  }

  const RemoteHolder& holder() const { return holder_; }

 private:
  const std::shared_ptr<const DialConfig> config_;
  const RemoteHolder holder_;
};

asio::awaitable<RemoteAliasOutcome> openAlias(std::shared_ptr<const DialConfig> config, RemoteHolder holder,
                                              std::string key, PrivateConnector who) {
  // Counted before dialing, so the failures counted below are a part of this number. The arguments
  // are taken by value because the coroutine may still run when the references given to the hook
  // are gone.
  metrics::clusterHandoffs().Inc({"alias"});
  std::optional<standalonePrivateConnector> facts;
  // Facts about the connecting user exist only when both parts are there; otherwise the request
  // goes out without the connector field.
  if (who.ctx && who.conn) facts = standalonePrivateConnectorOf(*who.ctx, *who.conn);
  // For transport failures only: it counts, logs the real error and gives the visitor a general
  // refusal. A refusal by the holder does not pass through here.
  const auto failed = [&](const base::Error& err) -> RemoteAliasOutcome {
    metrics::clusterHandoffFailures().Inc({"alias"});
    logFailure(holder, "alias", key, err);
    return RemoteAliasRefusal{ssh::open_failure::kConnectFailed, kChannelOpenFailed};
  };

  auto dialed = co_await DialNode(holder, config->self, config->dialTimeout, config->authTimeout);
  if (!dialed) co_return failed(dialed.error());
  std::unique_ptr<async::Stream> conn = std::move(*dialed);

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  req.set(bhttp::field::host, holder.nodeId);
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, kAliasUpgrade);
  req.set(kAliasField, key);
  if (facts) req.set(kConnectorField, FormatConnector(*facts));
  bhttp::request_serializer<bhttp::empty_body> sr(req);

  async::Stream* raw = conn.get();
  // The raw pointer stays valid: `deadline` is declared after `conn` and so is destroyed first,
  // and the timer is finished before `conn` is moved out. Closing the stream makes the pending
  // write or read return with an error.
  SetupDeadline deadline(conn->get_executor(), kAliasAnswerTimeout, [raw] { raw->close(); });
  if (auto ec = co_await http::writeSerialized(*conn, sr, false)) {
    conn->close();
    co_return failed(base::Error::wrap("send alias request", base::Error::from_code(ec)));
  }
  // The extra read size leaves room for a last read that brings the end of a full-sized header
  // plus bytes behind it.
  beast::flat_buffer buffer(kAliasAnswerHeaderLimit + http::kReadSize);
  http::PieceParser<false> parser;
  parser.header_limit(kAliasAnswerHeaderLimit);
  const async::error_code ec = co_await http::readHeader(*conn, buffer, parser);
  // A close by the deadline and one by the peer both show up as a read error; the flag tells them
  // apart for the message.
  const bool timedOut = deadline.state->passed;
  deadline.finish();
  if (ec) {
    conn->close();
    co_return failed(timedOut ? base::Error("no answer to the alias request in time")
                              : base::Error::wrap("read alias answer", base::Error::from_code(ec)));
  }
  const auto& answer = parser.get();
  // Status 101 means that the holder opened the channel and that the connection now carries the
  // alias's bytes.
  if (answer.result() != bhttp::status::switching_protocols) {
    conn->close();
    // The holder answered: its refusal is the user's, not a failed hand-off.
    co_return ParseRefusal(answer[kRefusalField]);
  }
  // Bytes read past the header already belong to the tunnelled stream. If the owner speaks first,
  // say with a 20-byte banner in the same packet as the answer, they are in `buffer` and would be
  // lost if `conn` were returned alone; ReplayStream gives them out before reading on.
  if (buffer.size() == 0) co_return std::move(conn);
  std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
  co_return std::unique_ptr<async::Stream>(std::make_unique<async::ReplayStream>(std::move(conn), std::move(early)));
}

}  // namespace

struct Handoff::State {
  State(std::shared_ptr<const DialConfig> c, std::shared_ptr<http::HTTPProxy> p)
      : config(std::move(c)), proxy(std::move(p)) {}

  // One route per node id and address, kept while the node is a member, so the pool keeps each node's
  // idle connections under one key.
  std::shared_ptr<http::RemoteRoute> routeFor(const RemoteHolder& holder) {
    // A holder that names this very node is the store's view running ahead of this process: there is
    // nobody to pass the visitor to.
    if (holder.nodeId == config->self.nodeId) return nullptr;
    // Counted after the check for this node, so a visitor that is not handed on does not show in
    // the metric.
    metrics::clusterHandoffs().Inc({"http"});
    // A node id holds visible characters only, so the newline keeps pairs apart that would
    // otherwise join to the same text, such as "ab" with "c" and "a" with "bc".
    const std::string key = holder.nodeId + '\n' + holder.address;
    std::lock_guard lock(mu);
    // Inserts an empty entry on first use, which is filled under the same lock, so two visitors
    // arriving together share one route.
    auto& route = routes[key];
    if (!route) route = std::make_shared<NodeRoute>(config, holder);
    return route;
  }

  // Drops the routes of nodes that are no longer members (or moved to another address), with their idle
  // connections; a request still relayed over one of them finishes on its connection.
  void keepRoutesOf(const std::unordered_map<std::string, std::string>& members) {
    // Holds the routes past the locked section. The pool is called without the mutex, and since it
    // knows a route by its address, the object must live until its idle connections are closed.
    std::vector<std::shared_ptr<NodeRoute>> dropped;
    {
      std::lock_guard lock(mu);
      for (auto it = routes.begin(); it != routes.end();) {
        const auto member = members.find(it->second->holder().nodeId);
        // Both have to match: a node that came back under another address gets a new route with
        // its next visitor, and the old one goes.
        if (member != members.end() && member->second == it->second->holder().address) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(it->second));
        it = routes.erase(it);
      }
    }
    for (const auto& route : dropped) proxy->reverseProxy().transport().CloseIdle(route.get());
  }

  std::size_t routeCount() {
    std::lock_guard lock(mu);
    return routes.size();
  }

  const std::shared_ptr<const DialConfig> config;
  const std::shared_ptr<http::HTTPProxy> proxy;  // whose pool keeps the routes' connections
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<NodeRoute>> routes;
};

asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> DialNode(RemoteHolder holder, NodeCredentials self,
                                                                     std::chrono::nanoseconds dialTimeout,
                                                                     std::chrono::nanoseconds authTimeout) {
  const std::string context = "node " + holder.nodeId + " at " + holder.address;
  auto parts = splitAddress(holder.address);
  if (!parts) co_return base::Error::wrap(context, parts.error());
  auto ex = co_await asio::this_coro::executor;

  // Shared between the coroutine and the deadline's callback, so the callback still has a valid
  // resolver and socket when it runs.
  struct Dialing {
    explicit Dialing(asio::any_io_executor ex) : resolver(ex), socket(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
  };
  auto dialing = std::make_shared<Dialing>(ex);
  // One time limit for resolving and connecting together. The callback ends both, as it does not
  // know which of the two is under way.
  SetupDeadline deadline(ex, dialTimeout, [dialing] {
    dialing->resolver.cancel();
    async::error_code ignored;
    dialing->socket.close(ignored);
  });
  auto [rec, endpoints] = co_await dialing->resolver.async_resolve(parts->first, parts->second, async::use_tuple);
  if (rec) {
    // The cancelled step reports only that it was aborted; the flag turns that into a message
    // naming the timeout.
    co_return base::Error::wrap(context, deadline.state->passed ? base::Error("connect timed out")
                                                                : base::Error::from_code(rec));
  }
  auto [cec, endpoint] = co_await asio::async_connect(dialing->socket, endpoints, async::use_tuple);
  const bool timedOut = deadline.state->passed;
  // Ends the connect limit before the socket changes hands; the authentication that follows has a
  // limit of its own.
  deadline.finish();
  if (cec) {
    co_return base::Error::wrap(context, timedOut ? base::Error("connect timed out") : base::Error::from_code(cec));
  }
  (void)endpoint;
  auto stream = std::make_unique<async::SocketStream<tcp::socket>>(std::move(dialing->socket));
  // Yields the id the other side proved, or an error. The stream is not used for a visitor before
  // this has succeeded.
  auto peer = co_await AuthenticateDialer(*stream, self, authTimeout);
  if (!peer) {
    stream->close();
    co_return base::Error::wrap(context, peer.error());
  }
  // Knowing the cluster secret is not enough: if the table says "n2" and "n3" answers, the visitor
  // would reach a node that does not hold the name.
  if (*peer != holder.nodeId) {
    // Another node of the cluster now answers at that address: what the table said is out of date.
    stream->close();
    co_return base::Error(context + ": the node there is " + *peer);
  }
  co_return std::unique_ptr<async::Stream>(std::move(stream));
}

base::Result<std::shared_ptr<Handoff>> Handoff::Start(asio::io_context& io, HandoffOptions options,
                                                      std::shared_ptr<http::HTTPProxy> proxy) {
  // The options are checked before the listener and the hooks exist, so a refused start leaves
  // nothing to undo.
  if (!ValidNodeId(options.self.nodeId)) {
    return base::Error("cluster node id " + logging::quote(options.self.nodeId) +
                       ": must be 1 to 255 visible ASCII characters without spaces");
  }
  if (options.self.secret.size() < kMinNodeSecretSize) {
    return base::Error("cluster secret: must be at least " + std::to_string(kMinNodeSecretSize) + " bytes");
  }
  auto ln = listen(io, options.listenAddr);
  if (!ln) return base::Error::wrap("cluster internal listener", ln.error());
  auto config = std::make_shared<const DialConfig>(DialConfig{options.self, options.dialTimeout, options.authTimeout});
  // Takes its own reference to the proxy, so it has to come before the listener is given the last
  // one by move. `options.local` is dereferenced there and must not be null.
  auto state = std::make_shared<State>(config, proxy);
  auto listener = std::make_shared<InternalListener>(std::move(*ln), options.self, options.authTimeout,
                                                     std::move(proxy), *options.local, std::move(options.edge));
  listener->Start(io);
  // The hooks are process-wide, so a second Start would replace those of the first. This one keeps
  // the route state alive until it is cleared.
  http::remoteRouteFor = [state](const RemoteHolder& holder) { return state->routeFor(holder); };
  openRemoteAlias() = [config](const RemoteHolder& holder, const std::string& key, const PrivateConnector& who) {
    // The config is passed on by shared pointer, so an alias opening still under way is not
    // affected when the hook is removed.
    return openAlias(config, holder, key, who);
  };
  return std::shared_ptr<Handoff>(new Handoff(std::move(state), std::move(listener)));
}

// Does not clear the hooks; that is done by Close, which has to be called before the object is let
// go.
Handoff::~Handoff() = default;

void Handoff::KeepRoutesOf(const std::unordered_map<std::string, std::string>& members) {
  state_->keepRoutesOf(members);
}

std::size_t Handoff::RouteCount() const { return state_->routeCount(); }

void Handoff::Close() {
  // Stops taking hand-offs from other nodes first, then stops passing visitors on. Connections
  // already handed over are not touched by the hooks' removal.
  listener_->Close();
  http::remoteRouteFor = nullptr;
  openRemoteAlias() = nullptr;
}

base::Result<std::shared_ptr<Handoff>> StartHandoff(asio::io_context& io, const Settings& settings,
                                                    std::string secret, std::shared_ptr<http::HTTPProxy> proxy,
                                                    ForwardState& local) {
  if (settings.cluster_listen_addr.empty()) return base::Error("-cluster_listen_addr is required in a cluster");
  std::string nodeId = settings.cluster_node_id;
  if (nodeId.empty()) {
    // Zeroed and filled up to one byte less than its size, so the name ends in a NUL even if
    // gethostname cuts it. The 255 characters that fit are also the longest node id Start accepts,
    // and Start checks the host name like a configured id.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return base::Error::wrap("cluster node id", base::Error::from_errno(errno));
    nodeId = name;
  }
  const auto& limits = runtimeLimits();
  HandoffOptions options;
  options.self = NodeCredentials{std::move(secret), std::move(nodeId)};
  options.listenAddr = settings.cluster_listen_addr;
  // Only the address is passed on, so `local` stays owned by the caller.
  options.local = &local;
  options.edge = http::EdgeServerOptions{.read_timeout = limits.httpReadTimeout, .write_timeout = limits.httpWriteTimeout,
                                         .limits = nullptr};
  auto started = Handoff::Start(io, std::move(options), std::move(proxy));
  // Logs the address as the listener reports it; a failure is not logged here but returned to the
  // caller.
  if (started) logging::println("Cluster internal listener serving " + (*started)->ListenAddr());
  return started;
}

}  // namespace sshtunnel::cluster
