// The server's process-wide metrics, all created and registered together the first time any of them (or
// the registry) is reached, and the handlers of the monitoring listener that serve them.
//
// Two kinds exist: metrics the owning code changes directly (the objects returned below), and gauges
// whose value is read from the owner's counter or table at each scrape. For the latter the owner either
// changes a count in collectedCounts() or is read through the Sources the program installs at start-up;
// a source left unset reads 0. Nothing here includes a room above it.
#pragma once

#include "http/server.h"
#include "sshtunnel/metrics/registry.h"
#include "sshtunnel/metrics/tunnel_traffic_totals.h"

#include <atomic>
#include <cstdint>

namespace sshtunnel::metrics {

namespace asio = boost::asio;

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Counts kept by their owners and read at collection (the admission counts live in the server's AdmissionGauges).
struct CollectedCounts {
  // Raised when a connection's number of active uses goes from 0 to 1; lowered when it falls back to 0
  // or its tracker stops.
  std::atomic<std::int64_t> sshConnectionsWithActiveUse{0};
  // Running direct-tcpip bridges to private aliases.
  std::atomic<std::int64_t> sshPrivateTCPConnections{0};
  // Running public TCP accept loops.
  std::atomic<std::int64_t> activeTCPTunnels{0};
};
CollectedCounts& collectedCounts();

// Automatic certificates as their owner reports them; `on` is false while they are not configured, and then
// none of their families is exported.
struct AcmeReading {
  bool on = false;
  std::int64_t certificates = 0;     // obtained from the CA and held
  std::int64_t earliestExpiry = 0;   // Unix seconds of the first to end; 0 with none
  std::int64_t ordersValid = 0;
  std::int64_t ordersFailed = 0;
  std::int64_t revocationGood = 0;     // revocation checks by result
  std::int64_t revocationRevoked = 0;
  std::int64_t revocationFailed = 0;   // no usable answer
};
using AcmeRead = AcmeReading (*)();

// A number read from its owner at each scrape (a table's size under the table's own lock, a gauge the
// owner keeps). Must be callable from any thread at any time once installed.
using Reading = std::int64_t (*)();
struct Sources {
  Reading privateTCPForwards = nullptr;         // the private alias table ("active_tunnels")
  Reading hostRoutes = nullptr;                 // the host routing table ("active_http_tunnels")
  Reading handshakesInProgress = nullptr;       // handshake slots in use
  Reading handshakeQueue = nullptr;             // connections queued for a slot
  Reading sshConnectionsOpen = nullptr;         // the admission's gauges
  Reading sshConnectionsPreBanner = nullptr;
  Reading sshConnectionsEstablished = nullptr;
  TunnelTrafficRead tunnelTraffic = nullptr;    // the forwards' traffic totals
  AcmeRead acme = nullptr;                      // automatic certificates
};
// Replaces every source at once (a default Sources{} uninstalls them).
void setSources(const Sources& sources);

Registry& defaultRegistry();

// Gauges changed directly.
Gauge& standalonePluginAvailable();
Gauge& tcpChToConnCopiers();
Gauge& tcpConnToChCopiers();
Gauge& websocketChToConnCopiers();
Gauge& websocketConnToChCopiers();

// Labels: event, result.
CounterVec& standalonePluginCalls();
// Label: direction ("outbound", "inbound", "reply").
CounterVec& standalonePluginDropped();
// Visitors this node passed to the node holding their host or alias, and those passings that failed.
// Label: kind ("http", "alias"). Absent until the first one (only a node of a cluster has any).
CounterVec& clusterHandoffs();
CounterVec& clusterHandoffFailures();

// The exposition of the default registry, for any method; counts itself in
// "promhttp_metric_handler_requests_total" once the answer is produced (so a scrape does not see itself)
// and in "promhttp_metric_handler_requests_in_flight" while it runs.
asio::awaitable<http::Response> metricsHandler(http::Request& req, const http::RequestInfo& info);

// The monitoring listener's router: "/metrics" (any method) and the profiling pages under "/debug/pprof/"
// (GET and HEAD only); 404 for everything else.
http::Handler NewMonitoringHandler();

}  // namespace sshtunnel::metrics
