// What the forwarding code asks of the plugin bridge: tunnel and private-connect decisions, the live-tunnel
// record of each started forward, and the denial line shown to the user. Without a current plugin every
// check allows and tunnels are still recorded in the registry.
#pragma once

#include "async/context.h"
#include "ssh/connection.h"
#include "sshtunnel/session_writer.h"
#include "sshtunnel/ssh2/port_forward.h"
#include "sshtunnel/standalone_registry.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sshtunnel {

struct standaloneDecision {
  bool allowed = true;
  std::string reason;
};

// Control characters (below U+0020, and U+007F) dropped, invalid UTF-8 bytes replaced by U+FFFD, white
// space trimmed, cut to `limit` bytes.
std::string sanitizeStandaloneValue(std::string_view text, std::size_t limit);

standalonePluginTunnel standaloneTunnelFromPortForward(const ssh2::PortForward& pf, const std::string& protocol,
                                                       const std::string& endpoint);

boost::asio::awaitable<standaloneDecision> standalonePluginCheckTunnel(const ssh2::PortForward& pf,
                                                                       const std::string& protocol,
                                                                       const std::string& endpoint);

boost::asio::awaitable<standaloneDecision> standalonePluginCheckPrivateConnect(
    const async::Context& connectingCtx, const ssh::ConnectionService& connectingConn, const ssh2::PortForward& target);

// Records the tunnel in the live-tunnel registry; the returned stop function (safe to call again) removes it.
std::function<void()> standaloneTrackTunnel(const ssh2::PortForward& pf, const std::string& protocol,
                                            const std::string& endpoint);

// "Zelvio plugin denied the request: <reason>\r\n" (a default reason when it is empty); nothing without a writer.
void writeStandalonePluginDenial(SessionWriter* w, std::string_view reason);

}  // namespace sshtunnel
