// SSH admission: the accept loop with its start-rate limit, and each connection's way from accept to an
// authenticated SSH connection (identification pre-read, blocklist, handshake slots, handshake, decision).
#pragma once

#include "async/stream_listener.h"
#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/server.h"
#include "sshtunnel/admission/handshake_slots.h"
#include "sshtunnel/admission/penalty.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sshtunnel {

namespace asio = boost::asio;

using HostKeys = std::shared_ptr<const std::vector<ssh::PrivateKey>>;

inline constexpr const char* kExtFingerprint = "zelvio-fingerprint";
inline constexpr const char* kExtPublicKey = "zelvio-public-key";

// The admission gauges, kept by the server and read by the metrics.
struct AdmissionGauges {
  std::atomic<std::int64_t> sshConnectionsOpen{0};
  std::atomic<std::int64_t> sshConnectionsPreBanner{0};
  std::atomic<std::int64_t> sshConnectionsEstablished{0};
};

// What runs an admitted connection (the connection service, handleSSHConn on the server's forward state).
using SSHConnHandler =
    std::function<asio::awaitable<void>(std::unique_ptr<ssh::Connection>, std::vector<std::string> offeredKeyFingerprints,
                                        standaloneAuthSession session)>;

// What admission works with: the handshake slots and per-address counts, the penalty box, the gauges, the
// table every admitted connection is recorded in while it lives, and the connection service. Owned by the
// server; it outlives the accept loops.
struct AdmissionState {
  HandshakeAdmission& handshakes;
  PenaltyBox& penalties;
  AdmissionGauges& gauges;
  ConnectionTable& connections;
  SSHConnHandler serve;
};

// Runs until the listener is closed.
asio::awaitable<void> sshServe(async::StreamListener& listener, HostKeys hostKeys, const AdmissionState& state);

ssh::ServerConfig standaloneSSHServerConfig(const HostKeys& hostKeys);

// What the admission decision knows about an authenticated connection.
standaloneAuthFacts authenticatedFacts(const ssh::Connection& conn);

}  // namespace sshtunnel
