// Start-up of the cluster's shared store: checks the cluster settings, joins etcd and puts the cluster
// backings behind the host routes, the private aliases and the per-identity tunnel limit. Called by main
// before any listener accepts; with no etcd endpoints configured it does nothing at all.
#pragma once

#include "base/error.h"
#include "sshtunnel/cluster/node.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_state.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace sshtunnel::cluster {

struct ClusterSettings {
  std::vector<EtcdEndpoint> endpoints;
  std::string nodeId;
  std::string listenAddr;
  std::string advertiseAddr;
  std::string secret;  // the secret file's bytes; never logged
  std::chrono::seconds leaseTtl{10};
};

// The checked settings, or nothing when no cluster is configured; an error names the setting at fault.
// The secret file must be a non-empty regular file that neither group nor others may read or write.
base::Result<std::optional<ClusterSettings>> CheckClusterSettings(const Settings& s);

struct StoreStarted {
  std::shared_ptr<Node> node;
};

// Joins the store (waiting for it on a private io_context, so nothing else runs meanwhile), puts the cluster
// tables behind the server's host routes and aliases and the shared limit in its tunnel state (`forwards`),
// registers the cluster metrics and leaves the node's tasks on `background`.
base::Result<StoreStarted> StartClusterStore(boost::asio::io_context& background, const ClusterSettings& settings,
                                             ForwardState& forwards);

}  // namespace sshtunnel::cluster
