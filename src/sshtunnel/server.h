// The server's shared mutable state, built once by main and handed to the rooms: each room gets a
// reference to what it acts on (a state struct defined in that room), never the Server itself, so no
// lower room includes this file. Tests build the rooms' states themselves.
#pragma once

#include "sshtunnel/admission/admission.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/ops/admin.h"
#include "sshtunnel/tunnels/registry.h"

#include <memory>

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
  // The admission gauges, counted from the first accept.
  AdmissionGauges admissionGauges;

  // Sizes the handshake pools and sets the penalty box's exempt ranges (from the runtime limits and the
  // settings), once during start-up, before any SSH listener accepts.
  void StartAdmission(std::int64_t handshakeSlots, std::int64_t handshakeQueue, AddressRanges penaltyExempt);
  // What the SSH accept loops work with; set by StartAdmission.
  const AdmissionState& admission() const { return *admission_; }
  // The handshake pools, once StartAdmission has run; null before.
  const HandshakeAdmission* handshakes() const { return handshakes_.get(); }

  // What the admin API acts on.
  http::AdminState admin();

 private:
  std::unique_ptr<HandshakeAdmission> handshakes_;
  std::unique_ptr<PenaltyBox> penalties_;
  std::unique_ptr<const AdmissionState> admission_;
};

}  // namespace sshtunnel
