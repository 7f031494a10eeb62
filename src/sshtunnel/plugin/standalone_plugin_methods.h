// The methods a plugin may call on the server: status, paging through live tunnels, disconnecting a
// tunnel or everything of one identity, and reloading the configuration.
#pragma once

#include "sshtunnel/plugin/standalone_plugin.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sshtunnel {

// Runs one request of the plugin on the server's tunnels. `params` is the request's "params" member (nullopt
// when absent). The result's object keys are in alphabetical order.
std::variant<boost::json::value, standaloneRPCError> handleStandalonePluginRequest(
    TunnelState& tunnels, std::string_view method, const std::optional<boost::json::value>& params);

// The same for the request workers: with a cluster (plugin/cluster_operations.h) the status, the tunnel list
// and the disconnects cover every node, awaited without holding the thread; otherwise exactly the above.
boost::asio::awaitable<std::variant<boost::json::value, standaloneRPCError>> awaitStandalonePluginRequest(
    TunnelState& tunnels, std::string method, std::optional<boost::json::value> params);

}  // namespace sshtunnel
