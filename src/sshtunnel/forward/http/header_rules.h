// How a visitor's request becomes the request the local service receives: the edge's header rules for
// the outbound direction, free of I/O. The reverse proxy applies them; the fuzz target checks them.
#pragma once

#include "http/message_rules.h"
#include "sshtunnel/session/proxy_options.h"

#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace sshtunnel::http {

namespace bhttp = boost::beast::http;

// The body the edge will send behind an outbound request: chunks it writes itself, a length, or none.
struct OutboundFraming {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// The protocol a visitor's request may switch to through the edge: "websocket" (in the letter case sent)
// or nothing. Other upgrades (h2c above all, after which the service would take requests that never
// passed the edge's rules) travel as plain requests without them.
std::string forwardedUpgrade(const bhttp::request_header<>& in);

// Turns the visitor's request header, in place, into the one the local service receives: hop-by-hop
// fields dropped, a websocket upgrade kept, the forwarding headers rewritten ("X-Forwarded-" from the
// inbound request and the peer address), the edge's own framing, then the forward's proxy options (when
// `options` is set). The fields kept keep their order; what the edge adds comes after them.
void rewriteOutboundRequest(bhttp::request_header<>& header, std::string_view remoteAddr, bool tls,
                            const OutboundFraming& framing, const ssh2::ProxyConfig* options);

}  // namespace sshtunnel::http
