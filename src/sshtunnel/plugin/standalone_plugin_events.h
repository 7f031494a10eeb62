// What the forwarding code asks of the plugin bridge: tunnel and private-connect decisions, the live-tunnel
// record of each started forward, and the denial line shown to the user. Without a current plugin every
// check allows and tunnels are still recorded in the registry.
#pragma once

#include "async/context.h"
#include "ssh/connection.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/session/port_forward.h"
#include "sshtunnel/session/session_writer.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sshtunnel {

class standalonePluginRuntime;

struct standaloneDecision {
  bool allowed = true;
  std::string reason;
};

// What a plugin answers to a check. Keys it does not know are ignored; a member of the wrong JSON type
// makes the whole answer undecodable.
struct standalonePluginDecision {
  std::optional<bool> Allow;  // absent or null: no answer
  std::string Reason;
  std::string IdentityID;
  std::string Label;
  std::int64_t MaxTunnels = 0;
};
base::Result<standalonePluginDecision> decodeStandalonePluginDecision(const boost::json::value& v);

struct standaloneDecisionOutcome {
  bool allowed = true;
  std::string reason;
  standalonePluginDecision decision;  // as received when allowed, empty otherwise
};

// Runs one check event against the plugin: unsubscribed events are allowed without a call; a failed call or
// an answer without "allow" leaves the outcome to the subscription's on_error.
boost::asio::awaitable<standaloneDecisionOutcome> decideResult(standalonePluginRuntime& plugin, const std::string& event,
                                                               boost::json::value params);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and an all-zero fraction) dropped.
std::string standaloneTimestamp(std::chrono::system_clock::time_point t);
// 32 lower-case hex digits from the system's random source; the Unix time in nanoseconds if it fails.
std::string randomPluginEventID();

// The JSON forms sent to the plugin, keys in their documented order.
boost::json::object standaloneIdentityJSON(const standalonePluginIdentity& identity);
boost::json::object standaloneTunnelJSON(const standalonePluginTunnel& tunnel);
boost::json::object standaloneTunnelEventJSON(const standalonePluginTunnel& tunnel, std::int64_t durationMS);

// What admission knows about a freshly authenticated connection.
struct standaloneAuthFacts {
  std::string remoteIP;       // without port
  std::string user;           // the SSH user name
  std::string clientVersion;  // the client's identification line
  std::string publicKey;      // the accepted key in authorized-keys form, without comment
};

// The post-handshake admission decision: a session, or the reason for refusing the connection.
boost::asio::awaitable<std::variant<standaloneAuthSession, std::string>> standalonePluginCheckAuth(
    const std::string& fingerprint, const standaloneAuthFacts& facts);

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

// The connecting side of that check, as facts: what another node of the cluster passes on when the alias
// is held here and its user connected there.
struct standalonePrivateConnector {
  standalonePluginIdentity Identity;
  std::string RemoteIP;
  std::string User;
  std::string ClientVersion;
};
// The facts of a connecting connection; none without an authenticated session.
std::optional<standalonePrivateConnector> standalonePrivateConnectorOf(const async::Context& connectingCtx,
                                                                        const ssh::ConnectionService& connectingConn);
boost::asio::awaitable<standaloneDecision> standalonePluginCheckPrivateConnectFrom(
    const standalonePrivateConnector& connector, const ssh2::PortForward& target);

// Records the tunnel in the live-tunnel registry (which outlives the tunnel); the returned stop function
// (safe to call again) removes it.
std::function<void()> standaloneTrackTunnel(standaloneTunnelRegistry& registry, const ssh2::PortForward& pf,
                                            const std::string& protocol, const std::string& endpoint);

// "Zelvio plugin denied the request: <reason>\r\n" (a default reason when it is empty); nothing without a writer.
void writeStandalonePluginDenial(SessionWriter* w, std::string_view reason);

}  // namespace sshtunnel
