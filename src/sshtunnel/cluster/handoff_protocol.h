// What nodes tell each other on an authenticated internal connection, beyond plain HTTP/1.1: the fields
// that carry a handed-over visitor, a request for an alias and its refusal. Free of I/O.
//
// The fields are trusted only as they arrive on an authenticated internal connection; the sending node
// removes every field of these names that a visitor sent before it writes its own.
#pragma once

#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sshtunnel::cluster {

// Every field below starts with this.
inline constexpr std::string_view kHandoffFieldPrefix = "Sshtunnel-Handoff-";
// On a visitor's request passed to the holder of its host: "ADDRESS SCHEME", the visitor's address as
// the first node saw it and "http" or "https".
inline constexpr std::string_view kVisitorField = "Sshtunnel-Handoff-Visitor";
// On a request for an alias held by the receiving node: its key ("alias:port").
inline constexpr std::string_view kAliasField = "Sshtunnel-Handoff-Alias";
// Beside it, the connecting user's facts for the policy check (JSON), when known.
inline constexpr std::string_view kConnectorField = "Sshtunnel-Handoff-Connector";
// The protocol an alias request switches to: the bytes of the user's channel.
inline constexpr std::string_view kAliasUpgrade = "sshtunnel-alias";
// On a refused alias request: "CODE MESSAGE", the channel's rejection as the holder would give it.
inline constexpr std::string_view kRefusalField = "Sshtunnel-Handoff-Refusal";

struct HandedVisitor {
  std::string address;  // "ip:port", "[v6]:port", or "@" for a Unix-socket peer
  bool tls = false;
};

std::string FormatVisitor(const HandedVisitor& visitor);
// None for anything but one address (1 to 128 visible ASCII characters), one space and a scheme.
std::optional<HandedVisitor> ParseVisitor(std::string_view value);

// Removes every field whose name starts with kHandoffFieldPrefix (any letter case).
void EraseHandoffFields(boost::beast::http::fields& fields);

std::string FormatConnector(const standalonePrivateConnector& connector);
// None when the value is not the JSON object FormatConnector writes.
std::optional<standalonePrivateConnector> ParseConnector(std::string_view value);

std::string FormatRefusal(const RemoteAliasRefusal& refusal);
// A value that does not read as a refusal is the generic failure to open the channel.
RemoteAliasRefusal ParseRefusal(std::string_view value);

}  // namespace sshtunnel::cluster
