// The edge's header rules for both directions, free of I/O: which fields belong to one hop, how a
// message's framing is read and which framing the edge refuses, and how a visitor's request becomes the
// request the local service receives. The reverse proxy applies them; the fuzz target checks them.
#pragma once

#include "sshtunnel/session/proxy_options.h"

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sshtunnel::http {

namespace bhttp = boost::beast::http;

// How a message's Transfer-Encoding fields read: absent, exactly one "chunked" coding, or anything else.
enum class TransferCoding { kNone, kChunked, kOther };
TransferCoding transferCoding(const bhttp::fields& header);

// Whether a parsed request header has a body length the edge cannot know for certain: codings other
// than a single final "chunked", or Transfer-Encoding in an HTTP/1.0 request, which has none. The rest
// of the stream could then be read as the body or as the next request, and a backend may choose the
// other way; such a request is refused before anything is sent on.
bool requestFramingRefused(const bhttp::request_header<>& header);

// Removes the fields that belong to one connection rather than to the message: the fixed hop-by-hop
// names and every name listed in Connection, except the names the edge owns (framing, Host and the
// forwarding headers it writes), which a Connection header cannot remove.
void removeHopByHopHeaders(bhttp::fields& header);

// The protocol a request asks to switch to ("Connection: upgrade" and its Upgrade field), or empty.
std::string upgradeType(const bhttp::fields& header);

// The body the edge will send behind an outbound request: chunks it writes itself, a length, or none.
struct OutboundFraming {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// Builds the request header the local service receives from the visitor's: hop-by-hop fields dropped,
// an upgrade kept, the forwarding headers rewritten ("X-Forwarded-" from the inbound request and the
// peer address), the edge's own framing, then the forward's proxy options (when `options` is set).
void buildOutboundRequest(const bhttp::request_header<>& in, std::string_view remoteAddr, bool tls,
                          const OutboundFraming& framing, const ssh2::ProxyConfig* options,
                          bhttp::request_header<>& out);

}  // namespace sshtunnel::http
