/*
 * Connects the server's shared state to the SSH admission code and to the admin API.
 */
#include "sshtunnel/server.h"

#include "sshtunnel/connection.h"
#include "sshtunnel/forward/http/host_routes.h"

namespace sshtunnel {

Server::Server() = default;

void Server::StartAdmission(std::int64_t handshakeSlots, std::int64_t handshakeQueue, AddressRanges penaltyExempt) {
  handshakes_ = std::make_unique<HandshakeAdmission>(handshakeSlots, handshakeQueue);
  penalties_ = std::make_unique<PenaltyBox>(std::move(penaltyExempt));
  // Built last because it dereferences the two objects created above. The handler captures `this`,
  // so the Server has to outlive every connection handed to it.
  admission_ = std::make_unique<const AdmissionState>(AdmissionState{
      *handshakes_, *penalties_, admissionGauges, tunnels.connections,
      [this](std::unique_ptr<ssh::Connection> conn, std::vector<std::string> offeredKeyFingerprints,
             standaloneAuthSession session) {
        return handleSSHConn(forwards, std::move(conn), std::move(offeredKeyFingerprints), std::move(session));
      }});
}

// The returned state also captures `this` and must not be used after the Server is gone.
http::AdminState Server::admin() {
  return http::AdminState{tunnels, [this](const std::string& userID) {
                            return http::CancelPfsForUser(*forwards.hostRoutes, userID);
                          }};
}

}  // namespace sshtunnel
