// The http-01 answers on the public HTTP listener: a GET or HEAD of "/.well-known/acme-challenge/TOKEN" for a
// token whose challenge is pending gets its key authorization, before any routing; every other request
// (other tokens included) goes to the listener's own handler as before.
#pragma once

#include "http/edge_server.h"
#include "sshtunnel/acme/manager.h"

#include <memory>
#include <optional>
#include <string_view>

namespace sshtunnel::acme {

inline constexpr std::string_view kHttp01Prefix = "/.well-known/acme-challenge/";

// The token a request target asks for ("" when it is not a challenge path).
std::string_view Http01Token(std::string_view target);

// `next` behind the answers of `manager`.
http::EdgeHandler WithHttp01Answers(std::shared_ptr<Manager> manager, http::EdgeHandler next);

}  // namespace sshtunnel::acme
