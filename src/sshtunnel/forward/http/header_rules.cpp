#include "sshtunnel/forward/http/header_rules.h"

#include "http/forwarding.h"

#include <boost/beast/core/string.hpp>

#include <array>

namespace sshtunnel::http {

namespace beast = boost::beast;

namespace {

// The inbound forwarding headers the proxy rewrites itself.
constexpr std::array<std::string_view, 4> kProxyForwardingHeaders = {
    "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

// One of kProxyForwardingHeaders (Forwarded is a field Beast knows; the others are not).
bool proxyForwardingField(const bhttp::fields::value_type& f) {
  if (f.name() == bhttp::field::forwarded) return true;
  if (f.name() != bhttp::field::unknown) return false;
  for (std::string_view name : kProxyForwardingHeaders) {
    if (beast::iequals(name, f.name_string())) return true;
  }
  return false;
}

bool framingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
}

}  // namespace

std::string forwardedUpgrade(const bhttp::request_header<>& in) {
  std::string upgrade = upgradeType(in);
  if (!beast::iequals(upgrade, "websocket")) upgrade.clear();
  return upgrade;
}

void buildOutboundRequest(const bhttp::request_header<>& in, std::string_view remoteAddr, bool tls,
                          const OutboundFraming& framing, const ssh2::ProxyConfig* options,
                          bhttp::request_header<>& out) {
  if (in.method() == bhttp::verb::unknown) {
    out.method_string(in.method_string());
  } else {
    out.method(in.method());
  }
  out.target(in.target());
  out.version(11);
  // One pass over the inbound fields: what belongs to the visitor's connection stays behind, and so do the
  // forwarding headers and the framing, which the edge writes again itself below.
  const HopByHopFields hop(in);
  common::util::InboundForwarding forwarding;
  for (const auto& f : in) {
    forwarding.note(f);
    if (hop.contains(f) || proxyForwardingField(f) || f.name() == bhttp::field::content_length) continue;
    out.insert(f.name(), f.name_string(), f.value());
  }
  if (const std::string upgrade = forwardedUpgrade(in); !upgrade.empty()) {
    out.insert(bhttp::field::connection, "Upgrade");
    out.insert(bhttp::field::upgrade, upgrade);
  }
  // The framing is the edge's own and says exactly what it will send: the length it parsed, or chunks it
  // writes again (Transfer-Encoding is per hop).
  if (framing.chunked) {
    out.insert(bhttp::field::transfer_encoding, "chunked");
  } else if (framing.length) {
    out.insert(bhttp::field::content_length, std::to_string(*framing.length));
  }
  common::util::AddXForwarded(forwarding, remoteAddr, tls, out);
  if (!options) return;
  // Options shape the message, never its framing: that stays what the edge sends.
  for (const auto& name : options->RemoveRequestHeaders) {
    if (!framingField(name)) out.erase(name);
  }
  for (const auto& header : options->RequestHeaders) {
    if (!framingField(header.Name)) out.set(header.Name, header.Value);
  }
  if (!options->HostHeader.empty()) out.set(bhttp::field::host, options->HostHeader);
}

}  // namespace sshtunnel::http
