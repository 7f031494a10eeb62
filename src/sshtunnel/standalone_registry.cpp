/*
 * Holds the authenticated connections in one process-wide map under a single mutex, keyed by a
 * running number, so that those of one identity can be found by a scan and closed together.
 */
#include "sshtunnel/standalone_registry.h"

#include <map>
#include <mutex>
#include <vector>

namespace sshtunnel {
namespace {

struct TrackedConnection {
  std::string identity;
  std::function<void()> close;
};

std::mutex g_conn_mu;
std::map<std::uint64_t, TrackedConnection> g_connections;
std::uint64_t g_next_connection = 0;

}  // namespace

std::function<void()> standaloneTrackConnection(const standaloneAuthSession& session, std::function<void()> close) {
  std::uint64_t id;
  {
    std::lock_guard lock(g_conn_mu);
    id = ++g_next_connection;
    g_connections.emplace(id, TrackedConnection{session.Identity.ID, std::move(close)});
  }
  // Numbers are not reused, so a second call finds nothing to erase and cannot hit another
  // connection.
  return [id] {
    std::lock_guard lock(g_conn_mu);
    g_connections.erase(id);
  };
}

std::int64_t standaloneDisconnectConnections(const std::string& identityID) {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(g_conn_mu);
    for (const auto& [id, c] : g_connections) {
      if (c.identity == identityID) closes.push_back(c.close);
    }
  }
  // Runs on copies without the lock: a close function that leads to the untrack function above
  // would otherwise deadlock on the non-recursive mutex.
  for (auto& close : closes) close();
  return static_cast<std::int64_t>(closes.size());
}

std::int64_t standaloneTrackedConnectionCount() {
  std::lock_guard lock(g_conn_mu);
  return static_cast<std::int64_t>(g_connections.size());
}

}  // namespace sshtunnel
