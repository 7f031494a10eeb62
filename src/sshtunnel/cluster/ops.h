// The operator's and the plugin's operations over every node (plugin/cluster_operations.h): the asking
// node runs its own part here and asks each other member its node's cache lists, all at once, each over a
// fresh authenticated internal connection (DialNode) with a POST to /cluster/ops/<operation> and a JSON
// body; the member runs the operation on its own tables only (never asking further) and answers with its
// part in JSON (ops_pages.h). A member that does not answer within the timeout is left out of the answer,
// named in it, and named in a warn line "Cluster operation without a node" (at most five per 10 s).
#pragma once

#include "http/edge_server.h"
#include "sshtunnel/cluster/node_auth.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/forward_table.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

namespace sshtunnel::cluster {

inline constexpr std::string_view kOpsPathPrefix = "/cluster/ops/";

struct OpsOptions {
  NodeCredentials self;
  // This node's tables, for its own part; they outlive the operations.
  ForwardState* local = nullptr;
  // The other members and their internal addresses, at the moment of the call.
  std::function<std::vector<RemoteHolder>()> members;
  // How long a member's answer may take, connection and proof included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
};

// Installs the cluster's operations as clusterOperations(); at start-up, before any listener accepts.
void InstallClusterOperations(OpsOptions options);
// Empties the hook again (tests).
void UninstallClusterOperations();

// Whether a request on an authenticated internal connection asks for an operation.
bool IsOpsRequest(const http::IncomingRequest& r);
// Runs it on this node's tables (`local`) alone and answers with this node's part (400 for a request it
// cannot read).
asio::awaitable<void> ServeOpsRequest(http::ResponseWriter& w, http::IncomingRequest& r, ForwardState& local);

}  // namespace sshtunnel::cluster
