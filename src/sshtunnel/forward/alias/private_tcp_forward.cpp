/*
 * Publishes private aliases and connects users to them. Registration checks the alias table, asks
 * the plugin, claims the "alias:port" key and ties all clean-up to the end of the forward's
 * context. A connection looks up the same key, passes the policy, opens a channel to the alias
 * owner and only then accepts the user's channel; an alias held on another node goes through the
 * installed opener instead. Both paths end in a bridge of two copy coroutines that share one
 * reference-counted state, whose completion tells the caller when the use is over.
 */
#include "sshtunnel/forward/alias/private_tcp_forward.h"

#include "async/copy.h"
#include "async/run_once.h"
#include "async/task.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/forward/takeover.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>

namespace sshtunnel {

namespace asio = boost::asio;

namespace {

// The table key, for example "db:5432". Registering and connecting must build it the same way, as
// one looks up what the other stored; an alias on two ports makes two independent entries.
std::string aliasKey(const std::string& alias, std::uint32_t port) { return alias + ":" + std::to_string(port); }

void writeAlreadyTaken(SessionWriter& w, const ssh2::PortForward& pf) {
  writeColoured(w, logging::Red,
                "Port forwarding failed; alias/port " + pf.Addr + ":" + std::to_string(pf.Port) + " already taken\r\n");
}

// Answers every request on a channel whose requests nobody serves with failure (the request's destructor
// does) until the channel closes.
asio::awaitable<void> refuseChannelRequests(std::shared_ptr<ssh::Channel> ch) {
  for (;;) {
    auto [ec, req] = co_await ch->requests().async_receive();
    if (ec) break;
  }
}

}  // namespace

RemoteAliasOpener& openRemoteAlias() {
  // Constructing the static is thread-safe, but assigning to it is not synchronised, so the opener
  // has to be installed before connections are served.
  static RemoteAliasOpener opener;
  return opener;
}

std::shared_ptr<ssh2::PortForward> privateTCPTakeoverTarget(ForwardState& state, const ssh2::PortForward& pf) {
  return takeoverCandidate(*state.aliases, aliasKey(pf.Addr, pf.Port), pf);
}

// Each refusal answers the request with false, tells the user why and returns no completion. On
// success the returned completion fires after the forward's context has ended and its clean-up has
// run.
asio::awaitable<ForwardResult> handlePrivateTCPForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                       std::shared_ptr<SessionWriter> w) {
  ForwardTable& aliases = *state.aliases;
  const std::string key = aliasKey(pf->Addr, pf->Port);
  const std::string identity = forwardIdentity(*pf);
  // A held alias (unless another connection of this identity holds it and may be taken over), or one its
  // last holder let go of moments ago (unless this is that holder again).
  const auto holder = aliases.Get(key);
  // Null either because the alias is free or because its holder may not be replaced; the test
  // below tells the two apart by `holder`.
  const auto takenFrom = holder && mayTakeOver(*holder, *pf) ? holder : nullptr;
  const bool kept = nameKeptForAnother(state.releasedNames, aliasNameKey(key), identity);
  const bool elsewhere = !holder && aliases.RemoteHolderOf(key).has_value();
  if (kept || elsewhere || (holder && !takenFrom)) {
    (void)pf->Reply(false);
    writeAlreadyTaken(*w, *pf);
    co_return std::nullopt;
  }
  auto decision = co_await standalonePluginCheckTunnel(*pf, "private-tcp", key);
  if (!decision.allowed) {
    (void)pf->Reply(false);
    writeStandalonePluginDenial(w.get(), decision.reason);
    co_return std::nullopt;
  }
  // The checks above are a snapshot: while the plugin was deciding, another connection may have
  // taken the alias. The outcome of the claim is therefore what counts, and the client hears of
  // success only after it.
  const ClaimOutcome claim = co_await claimOrTakeOverAsync(aliases, key, takenFrom, pf);
  if (claim != ClaimOutcome::claimed) {
    (void)pf->Reply(false);
    if (claim == ClaimOutcome::storeUnavailable) {
      writeColoured(*w, logging::Red, std::string(kStoreUnavailableText));
    } else {
      writeAlreadyTaken(*w, *pf);
    }
    co_return std::nullopt;
  }
  // A request for port 0 is answered with the port (RFC 4254 7.1), which for an alias stays 0.
  (void)pf->Reply(true, pf->Port == 0 ? ssh2::uint32Payload(0) : std::string());
  // Tracked only once claimed, so a refused request never shows up among the user's tunnels.
  // `stop` undoes this when the forward ends.
  auto stop = standaloneTrackTunnel(state.tunnels.registry, *pf, "private-tcp", key);
  const std::string kind = pf->Port == 22 ? "SSH" : "TCP";
  writeColoured(*w, logging::Green,
                "Forwarding " + kind + " traffic from " + pf->Addr + ":" + std::to_string(pf->Port) + "\r\n");
  logging::debug("Private forwarding started", {{"protocol", kind},
                                                {"pf.Addr", pf->Addr},
                                                {"pf.Port", pf->Port},
                                                {"pf.Conn.RemoteAddr", pf->Conn ? pf->Conn->remote_address() : ""}});
  // The suggested command names no port because ssh uses 22 by default, the one port for which it
  // is printed.
  if (kind == "SSH") {
    (void)w->Write("To connect from a remote host: ssh -J " + settings().ssh_domain + " user@" + pf->Addr + "\r\n");
  }
  async::Completion done;
  // Holds the forward by shared pointer, as its address and fields are needed after this coroutine
  // has returned; `state` is a plain reference and must outlive the forward.
  pf->Ctx->after_func([&state, pf, key, identity, stop, done]() mutable {
    logging::debug("TCP forwarding ended", {{"pf.Port", pf->Port}});
    // Passing this forward's address limits the removal to its own entry: after a takeover the key
    // belongs to the new holder and has to stay.
    state.aliases->DeleteIf(key, pf.get());
    // The name is kept for its owner only if the connection itself ended and nobody holds the
    // alias now. This must follow the removal above, or the lookup would still find this forward.
    if (!pf->TakenOver && endedWithItsConnection(pf->Conn) && !state.aliases->Get(key)) {
      keepReleasedName(state.releasedNames, aliasNameKey(key), identity);
    }
    stop();
    // Fired last, so that whoever waits for the completion finds the alias released and the tunnel
    // no longer tracked.
    done.fire();
  });
  co_return done;
}


namespace {

// Copies both ways between the user's accepted channel and the connection to the node that holds the
// alias (that node counts the bridge and its traffic); the completion fires once both are closed.
async::Completion bridgeToNode(std::shared_ptr<ssh::Channel> a, std::shared_ptr<async::Stream> b) {
  struct Bridge {
    std::shared_ptr<ssh::Channel> a;
    std::shared_ptr<async::Stream> b;
    async::Completion done;
    std::atomic<int> running{2};
    void copyEnded() {
      // One count per direction: the first to end takes it from 2 to 1 and leaves the other
      // running, the second reaches 0 and closes both ends. It is atomic because the two copies
      // may run on different executors.
      if (--running == 0) {
        a->close();
        b->close();
        done.fire();
      }
    }
  };
  auto bridge = std::make_shared<Bridge>();
  bridge->a = std::move(a);
  bridge->b = std::move(b);
  // The bridge is passed as a parameter, not captured: parameters live in the coroutine frame,
  // whereas captures would die with this lambda when the function returns. Holding `br` also keeps
  // both streams valid.
  auto direction = [](std::shared_ptr<Bridge> br, async::Stream& from, async::Stream& to) -> asio::awaitable<void> {
    co_await async::copy(from, to, async::kCopyBufferSize);
    // Passes on the end of input while the opposite direction may still carry data, such as a
    // reply to a finished request.
    to.shutdown_write();
    br->copyEnded();
  };
  async::spawn(bridge->b->get_executor(), direction(bridge, *bridge->b, *bridge->a), "alias node bridge");
  async::spawn(bridge->a->get_executor(), direction(bridge, *bridge->a, *bridge->b), "alias node bridge");
  return bridge->done;
}

// Accepts the user's channel once the other end (`target`) is open; when that fails the other end is closed
// and null comes back. The accepted channel refuses channel requests.
asio::awaitable<std::shared_ptr<ssh::Channel>> acceptUserChannel(ssh::NewChannel& nc, async::Stream& target) {
  auto accepted = co_await nc.accept();
  if (!accepted) {
    target.close();
    logging::warn("Error accepting direct-tcpip channel", {{"err", accepted.error()}});
    co_return nullptr;
  }
  std::shared_ptr<ssh::Channel> a = std::move(*accepted);
  async::spawn(a->get_executor(), refuseChannelRequests(a), "refuseChannelRequests");
  co_return a;
}

asio::awaitable<ForwardResult> connectRemoteAlias(RemoteHolder holder, std::string key, ssh::NewChannel nc,
                                                  PrivateConnector connector) {
  // No local policy runs on this path; the connector carries what the holding node needs for its
  // own check.
  auto outcome = co_await openRemoteAlias()(holder, key, connector);
  if (auto* refusal = std::get_if<RemoteAliasRefusal>(&outcome)) {
    nc.reject(refusal->code, refusal->message);
    co_return std::nullopt;
  }
  // Turned into a shared pointer because both copy directions use the stream through the bridge.
  std::shared_ptr<async::Stream> b = std::move(std::get<std::unique_ptr<async::Stream>>(outcome));
  auto a = co_await acceptUserChannel(nc, *b);
  if (!a) co_return std::nullopt;
  co_return bridgeToNode(std::move(a), std::move(b));
}

}  // namespace

// Host, port, channel and policy are taken by value, since a coroutine must own what it uses after
// a suspension. Each failure rejects the channel and returns no completion, so the caller counts
// no use.
asio::awaitable<ForwardResult> handlePrivateTcpConnectWithPolicy(const ForwardTable& aliases, std::string host,
                                                                 std::uint32_t port, ssh::NewChannel nc,
                                                                 PrivateConnectPolicy policy, PrivateConnector connector) {
  const std::string key = aliasKey(host, port);
  // The shared pointer keeps the forward usable during the waits below, even if it leaves the
  // table meanwhile.
  auto target = aliases.Get(key);
  if (!target && openRemoteAlias()) {
    if (auto holder = aliases.RemoteHolderOf(key)) {
      co_return co_await connectRemoteAlias(std::move(*holder), key, std::move(nc), connector);
    }
  }
  if (!target) {
    nc.reject(ssh::open_failure::kConnectFailed, "Unknown alias/port combination " + key);
    co_return std::nullopt;
  }
  // An empty policy means that no check is made.
  if (policy) {
    auto decision = co_await policy(*target);
    if (!decision.allowed) {
      nc.reject(ssh::open_failure::kAdministrativelyProhibited, sanitizeStandaloneValue(decision.reason, 200));
      co_return std::nullopt;
    }
  }
  // Looked at after the policy, because the tunnel may have ended while that was awaited.
  if (target->Ctx->done()) {
    nc.reject(ssh::open_failure::kConnectFailed, "Tunnel has closed");
    co_return std::nullopt;
  }
  // The owner's side is opened first, so the user's channel is accepted only when there is
  // something to connect it to.
  auto opened = co_await target->GetChannel();
  if (!opened) {
    nc.reject(ssh::open_failure::kConnectFailed, "Couldn't open remote channel");
    co_return std::nullopt;
  }
  std::shared_ptr<ssh::Channel> b = std::move(*opened);
  auto a = co_await acceptUserChannel(nc, *b);
  if (!a) co_return std::nullopt;
  co_return bridgePrivateTCPChannels(*target, std::move(a), std::move(b));
}

async::Completion bridgePrivateTCPChannels(const ssh2::PortForward& target, std::shared_ptr<async::Stream> a,
                                           std::shared_ptr<async::Stream> b) {
  struct Bridge {
    std::shared_ptr<async::Stream> a, b;
    std::shared_ptr<ssh2::TunnelTraffic> traffic;
    async::Completion done;
    // close() can be reached both from the end of the copies and from the end of the target
    // forward, possibly at the same time; running it once keeps the counters from being lowered
    // twice.
    async::RunOnce once;
    async::Stop onTargetEnd;
    std::atomic<int> running{2};
    void close() {
      once([&] {
        a->close();
        b->close();
        --metrics::collectedCounts().sshPrivateTCPConnections;
        traffic->connectionClosed();
        done.fire();
      });
    }
    // The waiter: when both directions have ended, withdraw the forward's arrangement and close.
    void copyEnded() {
      if (--running == 0) {
        onTargetEnd();
        close();
      }
    }
  };
  auto bridge = std::make_shared<Bridge>();
  bridge->a = std::move(a);
  bridge->b = std::move(b);
  // The bridge shares ownership of the traffic counters, because `target` is only a reference and
  // the copies go on after this function returns.
  bridge->traffic = target.Traffic;
  ++metrics::collectedCounts().sshPrivateTCPConnections;
  bridge->traffic->connectionOpened();
  // Registered after the counters are raised, since close() lowers them, and before the copies
  // start, since copyEnded() calls onTargetEnd. The weak pointer leaves ownership with the two
  // copies, so a finished bridge is not held by the forward.
  bridge->onTargetEnd = target.Ctx->after_func([weak = std::weak_ptr<Bridge>(bridge)] {
    if (auto br = weak.lock()) br->close();
  });
  auto direction = [](std::shared_ptr<Bridge> br, async::Stream& from, async::Stream& to,
                      std::atomic<std::uint64_t>& counted) -> asio::awaitable<void> {
    // Bytes are counted per direction: from b, the alias owner's side, to a as bytesToVisitor, and
    // from a to b as bytesToService.
    co_await async::copy(from, to, async::kCopyBufferSize, &counted);
    to.shutdown_write();
    br->copyEnded();
  };
  // Each copy runs where it reads, so only its writes cross to the other connection.
  async::spawn(bridge->b->get_executor(),
               direction(bridge, *bridge->b, *bridge->a, bridge->traffic->bytesToVisitor), "alias bridge direction");
  async::spawn(bridge->a->get_executor(),
               direction(bridge, *bridge->a, *bridge->b, bridge->traffic->bytesToService), "alias bridge direction");
  return bridge->done;
}

}  // namespace sshtunnel
