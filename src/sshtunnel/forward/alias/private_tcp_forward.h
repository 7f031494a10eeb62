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

namespace sshtunnel {

// Decides whether the connecting user may reach the target forward.
using PrivateConnectPolicy = std::function<boost::asio::awaitable<standaloneDecision>(const ssh2::PortForward& target)>;

// The process's alias table, keyed "alias:port" (one per process until a server object owns the shared
// tables).
ForwardTable& privateAliases();

bool claimPrivateTCPForward(const std::string& key, const std::shared_ptr<ssh2::PortForward>& pf);
bool deletePrivateTCPForwardIf(const std::string& key, const ssh2::PortForward* pf);
std::shared_ptr<ssh2::PortForward> lookupPrivateTCPForward(const std::string& key);
std::int64_t privateTCPForwardsCount();
// The forward whose alias this request would take over (takeover.h), or null.
std::shared_ptr<ssh2::PortForward> privateTCPTakeoverTarget(const ssh2::PortForward& pf);

boost::asio::awaitable<ForwardResult> handlePrivateTCPForwardImpl(std::shared_ptr<ssh2::PortForward> pf,
                                                                  std::shared_ptr<SessionWriter> w);

// Answers the channel itself (rejects it, or accepts and bridges it); returns the bridge's completion.
boost::asio::awaitable<ForwardResult> handlePrivateTcpConnectWithPolicy(std::string host, std::uint32_t port,
                                                                        ssh::NewChannel nc, PrivateConnectPolicy policy);

// Copies both ways between the accepted channel a and the channel b opened through the target forward until
// both directions have ended or the target forward ends, counting in the target's traffic; the completion
// fires once both channels are closed.
async::Completion bridgePrivateTCPChannels(const ssh2::PortForward& target, std::shared_ptr<ssh::Channel> a,
                                           std::shared_ptr<ssh::Channel> b);

}  // namespace sshtunnel
