// Headers that carry the hosted service's own routing and account facts between its components. A
// visitor must never be able to inject them towards a user's service, and a user's service must never be
// able to send them back to a visitor, so the edge strips them in both directions.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <array>
#include <string_view>

namespace common::abusemeta {

inline constexpr std::array<std::string_view, 9> kInternalHeaders = {
    "X-Zelvio-Tunnel-Backend",    "X-Zelvio-Tunnel-ID",       "X-Zelvio-Tunnel-User-ID",
    "X-Zelvio-Tunnel-User-Email", "X-Zelvio-Tunnel-Paid",     "X-Zelvio-Interstitial-Free",
    "X-Zelvio-Tunnel-Hostname",   "X-Zelvio-Tunnel-Started-At", "X-Zelvio-Admin-Token",
};

// Removes every value of every internal header (names match in any letter case).
void StripInternalHeaders(boost::beast::http::fields& header);

}  // namespace common::abusemeta
