// The HTTP forward kind: a remote forward on port 80 publishes the user's web service under a host name
// of the HTTP edge. The handler (handleHTTPForward, forward_handlers.h) names the forward, proves custom
// domains through DNS, claims the name in the host routing table, answers the client and announces the
// public URL; when the forward's context ends it gives the name back.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sshtunnel {

// A free host name for a client that asked for none: the word at IPUserHash(clientIP, user) modulo the
// list length, followed by "." and `domain` when that is not empty; when that name is routed, the next
// word in list order, up to 100 candidates in all. A name kept for an identity other than `identity`
// after its holder let it go counts as taken. Empty when all of them are taken or `words` is empty.
std::string freeSubdomain(std::span<const std::string_view> words, std::string_view domain,
                          std::string_view clientIP, std::string_view user, std::string_view identity = {});

// The public URL of a host name: https with the HTTPS listener's port when an HTTPS listener is set,
// else http with the HTTP listener's port; the port is left out when it is the scheme's default or the
// listener address has none (a socket path).
std::string httpForwardURL(std::string_view host);

}  // namespace sshtunnel
