// The operator's and the plugin's operations on live tunnels and identities, over every node of a cluster:
// counting, paging through tunnels and identities, disconnecting a tunnel, an identity or an account's HTTP
// tunnels. A single server leaves the hook empty and its callers act on this process's tables as they
// always did; with a cluster, start-up installs the cluster's implementation, which runs this node's part
// locally and asks every other member for its own.
//
// Here, below both the admin API and the plugin's methods, so that both reach it; the records are the
// live-tunnel registry's.
#pragma once

#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sshtunnel {

// An answer gathered from the nodes; `unreachable` names those that did not answer in time (their part is
// missing from `value`).
template <class T>
struct ClusterAnswer {
  T value{};
  std::vector<std::string> unreachable;
};

// A page of a view: entries after the cursor in ascending id order, and the cursor of the next page ("" at
// the end).
template <class T>
struct ViewPage {
  std::vector<T> items;
  std::string next;
};
using TunnelViewPage = ViewPage<standaloneTunnelView>;
using IdentityViewPage = ViewPage<standaloneIdentityView>;

struct IdentityDisconnected {
  std::int64_t connections = 0;  // SSH connections closed
  std::int64_t tunnels = 0;      // tunnels cancelled after that
};

struct ClusterOperations {
  std::function<boost::asio::awaitable<ClusterAnswer<std::int64_t>>()> tunnelCount;
  std::function<boost::asio::awaitable<ClusterAnswer<TunnelViewPage>>(std::string cursor, std::size_t limit)> tunnels;
  std::function<boost::asio::awaitable<ClusterAnswer<IdentityViewPage>>(std::string cursor, std::size_t limit)>
      identities;
  std::function<boost::asio::awaitable<ClusterAnswer<bool>>(std::string tunnelID)> disconnectTunnel;
  // The identity's connections first, then its tunnels, on every node.
  std::function<boost::asio::awaitable<ClusterAnswer<IdentityDisconnected>>(std::string identityID)>
      disconnectIdentity;
  // The account's HTTP tunnels (host routes); the host names removed, in no particular order.
  std::function<boost::asio::awaitable<ClusterAnswer<std::vector<std::string>>>(std::string userID)> disconnectUser;
};

namespace detail {
inline std::mutex clusterOperationsMu;
inline std::shared_ptr<const ClusterOperations> clusterOperations;
}  // namespace detail

// The installed operations, or none for a single server. Set once at start-up with a cluster; the plugin
// may already be running then, hence the lock.
inline std::shared_ptr<const ClusterOperations> clusterOperations() {
  std::lock_guard lock(detail::clusterOperationsMu);
  return detail::clusterOperations;
}
inline void setClusterOperations(std::shared_ptr<const ClusterOperations> ops) {
  std::lock_guard lock(detail::clusterOperationsMu);
  detail::clusterOperations = std::move(ops);
}

}  // namespace sshtunnel
