// The PROXY protocol header a front proxy puts before the bytes of a relayed connection, naming the real
// client. Version 1 is a text line ("PROXY TCP4 203.0.113.9 192.0.2.1 51000 22\r\n"); version 2 is binary
// and starts with a 12-byte signature. We decode version 1 completely and recognise version 2 only far
// enough to identify it, since our relay accepts version 1 alone.
//
// The parser is a pure function over the bytes received so far, so a header split across any number of
// reads is handled by calling it again with more bytes, and it can be fuzzed in isolation.
#pragma once

#include "base/error.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace common::sshrelay {

enum class ProxyCommand {
  kProxy,  // the connection is relayed for the named client (always so for version 1)
  kLocal,  // version 2 only: the proxy's own connection (health checks), addresses to be ignored
};

enum class ProxyTransport {
  kUnknown,  // version 1 "UNKNOWN", or version 2 AF_UNSPEC
  kTcp4,
  kTcp6,
  kUdp4,     // version 2 only
  kUdp6,     // version 2 only
  kUnix,     // version 2 only (stream or datagram)
};

struct ProxyHeader {
  int version = 0;  // 1 or 2
  ProxyCommand command = ProxyCommand::kProxy;
  ProxyTransport transport = ProxyTransport::kUnknown;
  // Set for version 1 TCP4 and TCP6 lines. A version 2 header's address block is not decoded.
  std::optional<boost::asio::ip::tcp::endpoint> source;
  std::optional<boost::asio::ip::tcp::endpoint> destination;
  // Bytes the header occupies on the wire; the connection's own data starts right after it. For version 2
  // this includes the address block and extensions, which may lie beyond the bytes that were parsed.
  std::size_t length = 0;
};

// A version 1 line is at most this long, CRLF included ("PROXY UNKNOWN" with two full IPv6 addresses and
// two five-digit ports). A receiver that has seen this many bytes without a line end gives up.
inline constexpr std::size_t kProxyV1MaxLength = 107;
// The fixed part of a version 2 header: signature, version and command, family and transport, length.
inline constexpr std::size_t kProxyV2FixedLength = 16;

// Parses the header at the start of `data`, the bytes read so far. Returns:
// - an empty optional when `data` is a valid beginning of a header but too short to decide (read more);
// - the header once it is complete;
// - an error as soon as `data` cannot begin a valid header, whatever would follow.
// Once it returns a header or an error for some bytes, it returns the same for any extension of them.
base::Result<std::optional<ProxyHeader>> ParseProxyHeader(std::string_view data);

}  // namespace common::sshrelay
