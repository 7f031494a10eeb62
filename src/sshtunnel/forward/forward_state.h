// What the forward room keeps for one server: the tables names are claimed in (host routes, private aliases,
// public ports), the names dropped holders let go of, the tunnel counts it checks and records in, and the
// handlers of the kinds. The server owns one (server.h) and hands it to every connection; a test builds its
// own. The host routes and the aliases are ForwardTables, so another backing (a store several nodes share)
// can be put in their place at start-up, before any listener accepts, without the kinds noticing.
#pragma once

#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/tunnels/registry.h"

#include <memory>

namespace sshtunnel {

// The kinds the forward policy dispatches to; a test may put others in their place.
struct ForwardHandlers {
  PortForwardHandler http = handleHTTPForward;
  KindForwardHandler tcp = handleTCPForward;
  KindForwardHandler alias = handlePrivateTCPForward;
};

struct ForwardState {
  explicit ForwardState(TunnelState& tunnels) : tunnels(tunnels) {}
  ForwardState(const ForwardState&) = delete;
  ForwardState& operator=(const ForwardState&) = delete;

  // Reservations per identity, the live-tunnel registry and the shared limit.
  TunnelState& tunnels;
  // Public host name (lower case, without a port) -> the HTTP forward serving it.
  std::shared_ptr<ForwardTable> hostRoutes = std::make_shared<LocalForwardTable>();
  // "alias:port" -> the private alias's forward.
  std::shared_ptr<ForwardTable> aliases = std::make_shared<LocalForwardTable>();
  // Which forward holds each public port, keyed by the port's decimal text: the system decides who may bind,
  // this table who holds a port, so that a takeover (takeover.h) finds the forward to end.
  LocalForwardTable publicPorts;
  // Names, aliases and ports whose holder dropped, kept for its identity a while.
  NameReservations releasedNames;
  ForwardHandlers handlers;
};

}  // namespace sshtunnel
