// The host part of an address text, for keys and log fields that name a client or a requested host.
#pragma once

#include <string>
#include <string_view>

namespace sshtunnel::util {

// "203.0.113.5:4022" -> "203.0.113.5", "[2001:db8::1]:22" -> "2001:db8::1"; a bracketed host without a
// port loses its brackets; a bare IPv6 address or a name without a port is returned unchanged.
std::string StripPort(std::string_view address);

}  // namespace sshtunnel::util
