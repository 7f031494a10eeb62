// The server's shared mutable state, built once by main and handed to the rooms: each room gets a
// reference to what it acts on (a state struct defined in that room), never the Server itself, so no
// lower room includes this file. Tests build the rooms' states themselves.
#pragma once

#include "sshtunnel/admission/admission.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/ops/admin.h"
#include "sshtunnel/tunnels/registry.h"

namespace sshtunnel {

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reservations per identity (and the shared-limit hook a cluster fills), the live-tunnel registry and
  // the authenticated connections: for the forward policy, the plugin's methods, the admin API, the
  // cluster's operations and admission.
  TunnelState tunnels;
  // The host routes, aliases, public ports, kept names and the kinds' handlers: for the connection
  // service, the public HTTP proxy (its route lookup), the acme manager and the cluster.
  ForwardState forwards{tunnels};
  // The connection table and the connection service, for the SSH accept loops.
  const AdmissionState admission;

  // What the admin API acts on.
  http::AdminState admin();
};

}  // namespace sshtunnel
