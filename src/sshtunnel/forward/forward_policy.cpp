// The entry point of every remote-forward request: the server-wide cap, the identity's tunnel reservation,
// and the choice of kind (HTTP, public TCP, private alias).
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/forward/http/host_routes.h"
#include "sshtunnel/forward/registry.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/session/connection_context.h"

namespace sshtunnel {

namespace {

std::int64_t serverWideForwardCount() {
  return privateTCPForwardsCount() + http::ActiveTunnels() +
         metrics::collectedCounts().activeTCPTunnels.load(std::memory_order_relaxed);
}

boost::asio::awaitable<ForwardResult> handlePortForwardImpl(std::shared_ptr<ssh2::PortForward> pf,
                                                            std::shared_ptr<SessionWriter> w,
                                                            std::vector<std::string> offeredKeyFingerprints) {
  logging::debug("Port forwarding request", {{"pf.ReqAddr", pf->ReqAddr}, {"pf.Port", pf->Port}});

  const std::int64_t cap = runtimeLimits().maxPortForwardings;
  if (cap > 0 && serverWideForwardCount() >= cap) {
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
  auto reservation = tunnelLimiter().reserveIdentity(identityID, limit);
  if (!reservation) {
    (void)pf->Reply(false);
    writeColoured(*w, logging::Red,
                  "Tunnel capacity reached (" + std::to_string(limit) +
                      "). Close an existing tunnel or ask the instance administrator to review your limit.\r\n");
    logging::info("Standalone port forwarding request rejected: tunnel limit reached", {{"limit", limit}});
    co_return std::nullopt;
  }
  std::function<void()> release = std::move(*reservation);

  // The lower bound is compared as an unsigned 32-bit number, like the port.
  const auto lowerBound = static_cast<std::uint32_t>(settings().tcp_port_lower_bound);
  const bool lowPort = pf->Port != 0 && pf->Port < lowerBound;
  // RFC 4254 7.1: "" asks for all protocol families, "0.0.0.0" and "::" for all of IPv4 or IPv6, and many
  // clients say "*" for the same; all of them ask for the server's public side, as "localhost" does here.
  if (pf->Addr.empty() || pf->Addr == "*" || pf->Addr == "0.0.0.0" || pf->Addr == "::") pf->Addr = "localhost";
  const bool localhost = pf->Addr == "localhost";

  ForwardResult result;
  if (pf->Port == 80) {
    result = co_await handleHTTPForward()(pf, w, std::move(offeredKeyFingerprints));
  } else if (lowPort && localhost) {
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
  } else if (localhost) {
    result = co_await handleTCPForward()(pf, w);
  } else {
    result = co_await handlePrivateTCPForward()(pf, w);
  }
  co_return releaseStandaloneTunnelWhenDone(std::move(result), std::move(release));
}

}  // namespace

PortForwardHandler& handlePortForward() {
  static PortForwardHandler handler = handlePortForwardImpl;
  return handler;
}

}  // namespace sshtunnel
