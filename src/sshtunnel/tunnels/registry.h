// The tables of what users run: the identities' tunnel reservations, the live tunnels and the authenticated
// connections of each identity. The server owns one TunnelState (server.h) and hands it to the rooms that
// count, list or end tunnels and connections; a test builds its own.
#pragma once

#include "async/completion.h"
#include "base/error.h"
#include "sshtunnel/tunnels/tunnel_traffic.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace sshtunnel {

// An identity as it appears everywhere: "standalone:<fingerprint>" or "plugin:<id>".
struct standalonePluginIdentity {
  std::string ID;
  std::string Fingerprint;
  std::string Label;
};

// The result of admission.
struct standaloneAuthSession {
  standalonePluginIdentity Identity;
  std::int64_t MaxTunnels = 0;  // 0: no per-identity limit
};

// The proxy options of a tunnel as described to the plugin (values of set headers are never included).
struct standalonePluginProxy {
  std::string HostHeader;
  bool HTTPSOnly = false;
  std::vector<std::string> RequestHeaderNames;
  std::vector<std::string> RemovedRequestHeaders;
};

// The description of one live forward, built once when it starts.
struct standalonePluginTunnel {
  std::string ID;
  standalonePluginIdentity Identity;
  std::string Protocol;  // "http", "tcp" or "private-tcp"
  std::string Endpoint;
  std::string RequestedAddress;
  std::uint32_t RequestedPort = 0;
  std::string ResolvedAddress;
  std::uint32_t ResolvedPort = 0;
  std::string RemoteIP;
  std::string ClientVersion;
  std::string SSHUser;
  std::chrono::system_clock::time_point StartedAt;
  standalonePluginProxy Proxy;
};

// Per-identity tunnel reservations. A reservation is held from the forward request until its forward ends;
// the limit is checked and the count raised under one lock, so it holds exactly under concurrency.
class standaloneTunnelLimiter {
 public:
  // A release function (idempotent), or the error "identity tunnel limit reached (%d)" with the limit hit.
  // A limit of 0 or less means no limit; such reservations are still counted.
  base::Result<std::function<void()>> reserveIdentity(const std::string& identityID, std::int64_t limit);
  std::int64_t count(const std::string& identityID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> byIdentity_;
};

// A reservation counted beyond this process as well (several nodes sharing a store), taken after the
// local one for identities with a limit. A single server has none (the hook is empty).
struct SharedReservation {
  enum class Status { reserved, full, storeUnavailable } status = Status::reserved;
  std::function<void()> release;  // idempotent; set when reserved
};
using SharedTunnelLimit =
    std::function<boost::asio::awaitable<SharedReservation>(std::string identityID, std::int64_t limit)>;

// Calls release once the forward's completion fires (at once when there is none) and returns the completion
// to hand to the connection handler.
std::optional<async::Completion> releaseStandaloneTunnelWhenDone(std::optional<async::Completion> done,
                                                               std::function<void()> release);

struct standaloneTunnelRecord {
  standalonePluginTunnel Tunnel;
  std::function<void()> Cancel;  // ends the forward
  std::shared_ptr<const ssh2::TunnelTraffic> Traffic;  // the forward's counters (none for records without one)
};

// A live tunnel as the operator sees it: its description and what it has carried so far.
struct standaloneTunnelView {
  standalonePluginTunnel Tunnel;
  ssh2::TunnelTraffic::Snapshot Traffic;
};

// An identity with something live: its authenticated connections and tunnels, and what those tunnels
// have carried so far.
struct standaloneIdentityView {
  standalonePluginIdentity Identity;
  std::int64_t Connections = 0;
  std::int64_t Tunnels = 0;
  ssh2::TunnelTraffic::Snapshot Traffic;  // summed over its live tunnels
};

// The live tunnels, by tunnel id.
class standaloneTunnelRegistry {
 public:
  void add(standaloneTunnelRecord record);
  std::optional<standaloneTunnelRecord> remove(const std::string& id);
  std::int64_t count() const;
  // A page of at most `limit` tunnels in id order after `cursor`, and the cursor of the next page ("" at the end).
  std::pair<std::vector<standalonePluginTunnel>, std::string> list(const std::string& cursor, std::size_t limit) const;
  // The same page with each tunnel's traffic.
  std::pair<std::vector<standaloneTunnelView>, std::string> listViews(const std::string& cursor,
                                                                      std::size_t limit) const;
  // Every live tunnel with its traffic, in id order.
  std::vector<standaloneTunnelView> views() const;
  bool disconnectTunnel(const std::string& id);
  std::int64_t disconnectIdentity(const std::string& identityID);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, standaloneTunnelRecord> records_;
};

// The authenticated connections, each under its identity.
class ConnectionTable {
 public:
  // Records the connection until the returned function is called. `close` ends the connection; it is
  // called after the table's lock is released.
  std::function<void()> track(const standaloneAuthSession& session, std::function<void()> close);
  // Closes every recorded connection of the identity; returns how many.
  std::int64_t disconnectIdentity(const std::string& identityID);
  std::int64_t count() const;
  // How many connections each identity has.
  std::vector<std::pair<standalonePluginIdentity, std::int64_t>> perIdentity() const;

 private:
  struct Tracked {
    standalonePluginIdentity identity;
    std::function<void()> close;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Tracked> connections_;
  std::uint64_t next_ = 0;
};

// Everything live that is counted per identity, as one server holds it.
struct TunnelState {
  standaloneTunnelLimiter limiter;
  // The reservation beyond this process; empty for a single server. Set at start-up, before any listener
  // accepts.
  SharedTunnelLimit sharedLimit;
  standaloneTunnelRegistry registry;
  ConnectionTable connections;
};

// A page of at most `limit` identities with a connection or a tunnel, in id order after `cursor`, and the
// cursor of the next page ("" at the end); paged like the registry's list.
std::pair<std::vector<standaloneIdentityView>, std::string> standaloneListIdentities(const TunnelState& tunnels,
                                                                                     const std::string& cursor,
                                                                                     std::size_t limit);

}  // namespace sshtunnel
