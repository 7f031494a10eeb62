// The HTTP forward kind: a remote forward on port 80 publishes the user's web service under a host name
// of the HTTP edge. The handler (handleHTTPForward, forward_handlers.h) names the forward, proves custom
// domains through DNS, claims the name in the host routing table, answers the client and announces the
// public URL; when the forward's context ends it gives the name back.
#pragma once

#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/session/port_forward.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace sshtunnel {

// A free host name for a client that asked for none: the word at IPUserHash(clientIP, user) modulo the
// list length, followed by "." and `domain` when that is not empty; when that name is in the state's host
// routes, the next word in list order, up to 100 candidates in all. A name kept for an identity other than
// `identity` after its holder let it go counts as taken; a name held by a forward that `asker` may take over counts as
// free, so a client reconnecting under takeover gets its word back. Empty when all of them are taken or
// `words` is empty.
std::string freeSubdomain(ForwardState& state, std::span<const std::string_view> words, std::string_view domain,
                          std::string_view clientIP, std::string_view user, std::string_view identity = {},
                          const ssh2::PortForward* asker = nullptr);

// The forward whose host name this request would take over (takeover.h), or null: what the forward policy
// asks before it counts the request against the identity's tunnel limit.
std::shared_ptr<ssh2::PortForward> httpTakeoverTarget(ForwardState& state, const ssh2::PortForward& pf);

// Told each host name an HTTP forward has just claimed, with the forward's identity, on the forward's strand
// before the client hears of it (the automatic certificates start there); it must not block. Empty: nothing.
// Set at start-up only.
using HostClaimedHook = std::function<void(const std::string& host, const std::string& identity)>;
HostClaimedHook& onHostClaimed();

// The public URL of a host name: https with the HTTPS listener's port when an HTTPS listener is set,
// else http with the HTTP listener's port; the port is left out when it is the scheme's default or the
// listener address has none (a socket path).
std::string httpForwardURL(std::string_view host);

}  // namespace sshtunnel
