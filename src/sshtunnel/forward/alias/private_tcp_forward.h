// Private aliases: a forward registered under "alias:port" that exists only inside the server, reached by
// other users through "direct-tcpip" channels (the server as jump host), each bridged to a new
// "forwarded-tcpip" channel on the alias owner's connection.
#pragma once

#include "async/completion.h"
#include "async/context.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/session/port_forward.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace sshtunnel {

// Decides whether the connecting user may reach the target forward.
using PrivateConnectPolicy = std::function<boost::asio::awaitable<standaloneDecision>(const ssh2::PortForward& target)>;

// The connection that opens a direct-tcpip channel, for the policy check when the alias is held on another
// node of the cluster (which runs the check there). Null: not known, and a plugin there then refuses.
struct PrivateConnector {
  const async::Context* ctx = nullptr;
  const ssh::ConnectionService* conn = nullptr;
};

// An alias held on another node is reached through that node, which applies the same checks and bridges
// the returned stream to a forwarded-tcpip channel of the alias's forward; or it refuses, and the
// direct-tcpip channel is rejected with its reason code and message. Installed by the cluster at
// start-up; empty on a single server.
struct RemoteAliasRefusal {
  std::uint32_t code = 0;
  std::string message;
};
using RemoteAliasOutcome = std::variant<std::unique_ptr<async::Stream>, RemoteAliasRefusal>;
using RemoteAliasOpener = std::function<boost::asio::awaitable<RemoteAliasOutcome>(
    const RemoteHolder& holder, const std::string& key, const PrivateConnector& connector)>;
RemoteAliasOpener& openRemoteAlias();

// The forward whose alias this request would take over (takeover.h), or null.
std::shared_ptr<ssh2::PortForward> privateTCPTakeoverTarget(ForwardState& state, const ssh2::PortForward& pf);

// Answers the channel itself (rejects it, or accepts and bridges it); returns the bridge's completion.
// `aliases` is the server's alias table (ForwardState::aliases). `connector` is passed on when another node
// holds the alias.
boost::asio::awaitable<ForwardResult> handlePrivateTcpConnectWithPolicy(const ForwardTable& aliases,
                                                                        std::string host, std::uint32_t port,
                                                                        ssh::NewChannel nc, PrivateConnectPolicy policy,
                                                                        PrivateConnector connector = {});

// Copies both ways between the accepted channel a and the channel b opened through the target forward until
// both directions have ended or the target forward ends, counting in the target's traffic; the completion
// fires once both channels are closed.
// `a` may also be a connection from another node that carries its user's channel.
async::Completion bridgePrivateTCPChannels(const ssh2::PortForward& target, std::shared_ptr<async::Stream> a,
                                           std::shared_ptr<async::Stream> b);

}  // namespace sshtunnel
