#include "sshtunnel/admission/proxy_header.h"

#include <array>
#include <cstdint>
#include <string>

namespace common::sshrelay {
namespace {

namespace ip = boost::asio::ip;
using Parsed = base::Result<std::optional<ProxyHeader>>;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Whether the shorter of the two is a prefix of the longer, over the bytes both have.
bool agrees(std::string_view data, std::string_view expected) {
  const auto n = std::min(data.size(), expected.size());
  return data.substr(0, n) == expected.substr(0, n);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without leading zeros (they could be read as octal by other parsers) and at most `max`.
std::optional<std::uint32_t> parseDecimal(std::string_view s, std::uint32_t max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Exactly four decimal numbers 0..255 separated by single dots.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto v = parseDecimal(part, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

// Groups of one to four hexadecimal digits separated by colons, at most one "::" standing for one or more
// zero groups, optionally ending in a dotted IPv4 address for the last 32 bits; 128 bits in all. No zone.
std::optional<ip::address_v6::bytes_type> parseIPv6(std::string_view s) {
  std::array<std::uint16_t, 8> words{};
  std::size_t count = 0;
  int gap = -1;  // index in `words` where "::" stands
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (s.empty() || s.front() == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    const auto colon = s.find(':', i);
    const std::string_view token = s.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (token.find('.') != std::string_view::npos) {
      // An embedded IPv4 address can only be the last 32 bits.
      if (colon != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = parseIPv4(token);
      if (!v4) return std::nullopt;
      words[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      words[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    if (token.empty() || token.size() > 4 || count == 8) return std::nullopt;
    std::uint16_t w = 0;
    for (char c : token) {
      const int h = hexValue(c);
      if (h < 0) return std::nullopt;
      w = static_cast<std::uint16_t>(w << 4 | h);
    }
    words[count++] = w;
    if (colon == std::string_view::npos) break;
    if (colon + 1 < s.size() && s[colon + 1] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = static_cast<int>(count);
      i = colon + 2;
    } else {
      i = colon + 1;
      if (i == s.size()) return std::nullopt;  // a trailing single colon
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;

  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = words;
  } else {
    const std::size_t tail = count - static_cast<std::size_t>(gap);
    for (int k = 0; k < gap; ++k) full[k] = words[k];
    for (std::size_t k = 0; k < tail; ++k) full[8 - tail + k] = words[gap + k];
  }
  ip::address_v6::bytes_type bytes{};
  for (std::size_t k = 0; k < 8; ++k) {
    bytes[2 * k] = static_cast<unsigned char>(full[k] >> 8);
    bytes[2 * k + 1] = static_cast<unsigned char>(full[k] & 0xff);
  }
  return bytes;
}

std::optional<ip::address> parseAddress(std::string_view s, ProxyTransport transport) {
  if (transport == ProxyTransport::kTcp4) {
    auto v4 = parseIPv4(s);
    if (!v4) return std::nullopt;
    return ip::address(ip::address_v4(*v4));
  }
  auto v6 = parseIPv6(s);
  if (!v6) return std::nullopt;
  return ip::address(ip::address_v6(*v6));
}

base::Error v1Error(const std::string& what) { return base::Error("invalid PROXY v1 header: " + what); }

// The line is complete (it ends at the first LF, within the length limit); `line` excludes the CRLF.
Parsed parseV1Line(std::string_view line, std::size_t length) {
  std::string_view rest = line.substr(kV1Prefix.size());
  const auto sp = rest.find(' ');
  const std::string_view proto = rest.substr(0, sp);
  ProxyHeader h;
  h.version = 1;
  h.length = length;
  if (proto == "UNKNOWN") {
    // Whatever follows UNKNOWN up to the line end carries no meaning and is skipped.
    h.transport = ProxyTransport::kUnknown;
    return std::optional<ProxyHeader>(std::move(h));
  }
  if (proto == "TCP4") {
    h.transport = ProxyTransport::kTcp4;
  } else if (proto == "TCP6") {
    h.transport = ProxyTransport::kTcp6;
  } else {
    return v1Error("unknown protocol");
  }

  // Exactly four fields, each separated by one space: source, destination, source port, destination port.
  std::array<std::string_view, 4> fields;
  if (sp == std::string_view::npos) return v1Error("missing addresses");
  rest.remove_prefix(sp + 1);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const auto next = rest.find(' ');
    if (k + 1 < fields.size()) {
      if (next == std::string_view::npos) return v1Error("missing fields");
      fields[k] = rest.substr(0, next);
      rest.remove_prefix(next + 1);
    } else {
      if (next != std::string_view::npos) return v1Error("too many fields");
      fields[k] = rest;
    }
  }
  const auto src = parseAddress(fields[0], h.transport);
  if (!src) return v1Error("invalid source address");
  const auto dst = parseAddress(fields[1], h.transport);
  if (!dst) return v1Error("invalid destination address");
  const auto sport = parseDecimal(fields[2], 65535);
  if (!sport) return v1Error("invalid source port");
  const auto dport = parseDecimal(fields[3], 65535);
  if (!dport) return v1Error("invalid destination port");
  h.source.emplace(*src, static_cast<unsigned short>(*sport));
  h.destination.emplace(*dst, static_cast<unsigned short>(*dport));
  return std::optional<ProxyHeader>(std::move(h));
}

Parsed parseV1(std::string_view data) {
  // Only the first kProxyV1MaxLength bytes may hold the line; a sender that goes on without a line end is
  // not speaking the protocol, and waiting longer would let it make us buffer without bound.
  const std::string_view window = data.substr(0, kProxyV1MaxLength);
  const auto lf = window.find('\n');
  if (lf == std::string_view::npos) {
    if (window.size() < kProxyV1MaxLength) return std::optional<ProxyHeader>();
    return v1Error("no CRLF within 107 bytes");
  }
  if (lf == 0 || window[lf - 1] != '\r') return v1Error("line does not end in CRLF");
  return parseV1Line(window.substr(0, lf - 1), lf + 1);
}

base::Error v2Error(const std::string& what) { return base::Error("invalid PROXY v2 header: " + what); }

Parsed parseV2(std::string_view data) {
  // Each byte of the fixed part is judged as soon as it has arrived, so a bad header is refused without
  // waiting for the rest.
  if (data.size() < 13) return std::optional<ProxyHeader>();
  const auto verCmd = static_cast<std::uint8_t>(data[12]);
  if ((verCmd >> 4) != 2) return v2Error("unsupported version");
  ProxyHeader h;
  h.version = 2;
  switch (verCmd & 0x0f) {
    case 0x0: h.command = ProxyCommand::kLocal; break;
    case 0x1: h.command = ProxyCommand::kProxy; break;
    default: return v2Error("unknown command");
  }

  if (data.size() < 14) return std::optional<ProxyHeader>();
  std::size_t addrLength = 0;
  switch (static_cast<std::uint8_t>(data[13])) {
    case 0x00: h.transport = ProxyTransport::kUnknown; break;
    case 0x11: h.transport = ProxyTransport::kTcp4; addrLength = 12; break;
    case 0x12: h.transport = ProxyTransport::kUdp4; addrLength = 12; break;
    case 0x21: h.transport = ProxyTransport::kTcp6; addrLength = 36; break;
    case 0x22: h.transport = ProxyTransport::kUdp6; addrLength = 36; break;
    case 0x31:
    case 0x32: h.transport = ProxyTransport::kUnix; addrLength = 216; break;
    default: return v2Error("unknown address family or transport");
  }

  if (data.size() < kProxyV2FixedLength) return std::optional<ProxyHeader>();
  const std::size_t length =
      static_cast<std::size_t>(static_cast<std::uint8_t>(data[14])) << 8 | static_cast<std::uint8_t>(data[15]);
  // A LOCAL header's addresses are to be ignored, so only a PROXY header must carry a full block.
  if (h.command == ProxyCommand::kProxy && length < addrLength) return v2Error("address block too short");
  h.length = kProxyV2FixedLength + length;
  return std::optional<ProxyHeader>(std::move(h));
}

}  // namespace

base::Result<std::optional<ProxyHeader>> ParseProxyHeader(std::string_view data) {
  if (data.empty()) return std::optional<ProxyHeader>();
  if (agrees(data, kV1Prefix)) {
    if (data.size() < kV1Prefix.size()) return std::optional<ProxyHeader>();
    return parseV1(data);
  }
  if (agrees(data, kV2Signature)) {
    if (data.size() < kV2Signature.size()) return std::optional<ProxyHeader>();
    return parseV2(data);
  }
  return base::Error("not a PROXY protocol header");
}

}  // namespace common::sshrelay
