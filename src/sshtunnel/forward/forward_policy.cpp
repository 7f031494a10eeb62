// The entry point of every remote-forward request: the server-wide cap, the identity's tunnel reservation,
// and the choice of kind (HTTP, public TCP, private alias).
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/http_forward.h"
#include "sshtunnel/forward/tcp/forward.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/session/connection_context.h"

namespace sshtunnel {

namespace {

std::int64_t serverWideForwardCount(const ForwardState& state) {
  return state.aliases->Size() + state.hostRoutes->Size() +
         metrics::collectedCounts().activeTCPTunnels.load(std::memory_order_relaxed);
}

enum class Kind { http, lowPort, tcp, alias };

// A forward of the same identity on another connection that this request would take over: it is ended as
// this one starts, so it does not count against the limits this request is checked against.
std::shared_ptr<ssh2::PortForward> takeoverTarget(ForwardState& state, Kind kind, const ssh2::PortForward& pf) {
  if (!settings().tunnel_takeover) return nullptr;
  switch (kind) {
    case Kind::http:
      return httpTakeoverTarget(state, pf);
    case Kind::tcp:
      return tcp::portTakeoverTarget(state, pf);
    case Kind::alias:
      return privateTCPTakeoverTarget(state, pf);
    case Kind::lowPort:
      break;
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<ForwardResult> handlePortForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                        std::shared_ptr<SessionWriter> w,
                                                        std::vector<std::string> offeredKeyFingerprints) {
  logging::debug("Port forwarding request", {{"pf.ReqAddr", pf->ReqAddr}, {"pf.Port", pf->Port}});

  // The lower bound is compared as an unsigned 32-bit number, like the port.
  const auto lowerBound = static_cast<std::uint32_t>(settings().tcp_port_lower_bound);
  const bool lowPort = pf->Port != 0 && pf->Port < lowerBound;
  // RFC 4254 7.1: "" asks for all protocol families, "0.0.0.0" and "::" for all of IPv4 or IPv6, and many
  // clients say "*" for the same; all of them ask for the server's public side, as "localhost" does here.
  if (pf->Addr.empty() || pf->Addr == "*" || pf->Addr == "0.0.0.0" || pf->Addr == "::") pf->Addr = "localhost";
  const bool localhost = pf->Addr == "localhost";
  const Kind kind = pf->Port == 80 ? Kind::http
                    : localhost    ? (lowPort ? Kind::lowPort : Kind::tcp)
                                   : Kind::alias;
  // Looked up only when a limit is reached: without it nothing changes.
  std::optional<bool> takesOver;
  auto takeover = [&] {
    if (!takesOver) takesOver = takeoverTarget(state, kind, *pf) != nullptr;
    return *takesOver;
  };

  // A takeover replaces a live forward instead of adding one.
  const std::int64_t cap = runtimeLimits().maxPortForwardings;
  const std::int64_t live = cap > 0 ? serverWideForwardCount(state) : 0;
  if (cap > 0 && (live > cap || (live == cap && !takeover()))) {
    (void)pf->Reply(false);
    writeColoured(*w, logging::Red, "Port forwarding limit reached");
    logging::warn("Port forwarding request rejected: port forwarding limit reached");
    co_return std::nullopt;
  }

  std::string identityID;
  std::int64_t limit = 0;
  if (const auto* session = authSessionFromContext(pf->Ctx.get())) {
    identityID = session->Identity.ID;
    limit = session->MaxTunnels;
  }
  auto reservation = state.tunnels.limiter.reserveIdentity(identityID, limit);
  // The forward taken over still holds its place until it has ended, which happens once this request has
  // its name: one place more for the moment between.
  std::int64_t heldTo = limit;
  if (!reservation && limit > 0 && takeover()) {
    heldTo = limit + 1;
    reservation = state.tunnels.limiter.reserveIdentity(identityID, heldTo);
  }
  auto refuseAtCapacity = [&] {
    (void)pf->Reply(false);
    writeColoured(*w, logging::Red,
                  "Tunnel capacity reached (" + std::to_string(limit) +
                      "). Close an existing tunnel or ask the instance administrator to review your limit.\r\n");
    logging::info("Standalone port forwarding request rejected: tunnel limit reached", {{"limit", limit}});
  };
  if (!reservation) {
    refuseAtCapacity();
    co_return std::nullopt;
  }
  std::function<void()> release = std::move(*reservation);
  // With nodes sharing a store, the identity's forwards on the other nodes count too.
  if (const auto& shared = state.tunnels.sharedLimit; shared && limit > 0) {
    SharedReservation place = co_await shared(identityID, heldTo);
    if (place.status != SharedReservation::Status::reserved) {
      release();
      if (place.status == SharedReservation::Status::full) {
        refuseAtCapacity();
      } else {
        (void)pf->Reply(false);
        writeColoured(*w, logging::Red, std::string(kStoreUnavailableText));
      }
      co_return std::nullopt;
    }
    release = [local = std::move(release), remote = std::move(place.release)] {
      local();
      if (remote) remote();
    };
  }

  ForwardResult result;
  if (kind == Kind::http) {
    result = co_await state.handlers.http(state, pf, w, std::move(offeredKeyFingerprints));
  } else if (kind == Kind::lowPort) {
    (void)pf->Reply(false);
    const std::string bound = std::to_string(lowerBound);
    const std::string port = std::to_string(pf->Port);
    writeColoured(*w, logging::Red,
                  "Public forwarding of ports lower than " + bound +
                      " is disallowed. Choose a higher port, or specify a private alias, e.g. myalias:" + port +
                      ":localhost:" + port + ".\r\n");
    logging::warn("Port forwarding request rejected",
                  {{"reason", "forwarding ports lower than " + bound + " is disallowed"}});
    release();
    co_return std::nullopt;
  } else if (kind == Kind::tcp) {
    result = co_await state.handlers.tcp(state, pf, w);
  } else {
    result = co_await state.handlers.alias(state, pf, w);
  }
  co_return releaseStandaloneTunnelWhenDone(std::move(result), std::move(release));
}

}  // namespace sshtunnel
