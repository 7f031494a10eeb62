#include "sshtunnel/forward/http/header_rules.h"

#include "http/forwarding.h"

#include <boost/beast/core/string.hpp>

#include <boost/container/small_vector.hpp>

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

void rewriteOutboundRequest(bhttp::request_header<>& h, std::string_view remoteAddr, bool tls,
                            const OutboundFraming& framing, const ssh2::ProxyConfig* options) {
  h.version(11);
  const std::string upgrade = forwardedUpgrade(h);
  // One pass over the inbound fields marks what belongs to the visitor's connection, and the forwarding
  // headers and the framing, which the edge writes again itself below. They go only after the new values
  // are in: those are read from the old fields, and the Connection values name what to skip.
  boost::container::small_vector<bhttp::fields::const_iterator, 16> drop;
  common::util::InboundForwarding forwarding;
  {
    const HopByHopFields hop(h);
    for (auto it = h.begin(); it != h.end(); ++it) {
      forwarding.note(*it);
      if (hop.contains(*it) || proxyForwardingField(*it) || it->name() == bhttp::field::content_length) {
        drop.push_back(it);
      }
    }
  }
  if (!upgrade.empty()) {
    h.insert(bhttp::field::connection, "Upgrade");
    h.insert(bhttp::field::upgrade, upgrade);
  }
  // The framing is the edge's own and says exactly what it will send: the length it parsed, or chunks it
  // writes again (Transfer-Encoding is per hop).
  if (framing.chunked) {
    h.insert(bhttp::field::transfer_encoding, "chunked");
  } else if (framing.length) {
    h.insert(bhttp::field::content_length, std::to_string(*framing.length));
  }
  common::util::AddXForwarded(forwarding, remoteAddr, tls, h);
  for (auto it : drop) h.erase(it);
  if (!options) return;
  // Options shape the message, never its framing: that stays what the edge sends.
  for (const auto& name : options->RemoveRequestHeaders) {
    if (!framingField(name)) h.erase(name);
  }
  for (const auto& header : options->RequestHeaders) {
    if (!framingField(header.Name)) h.set(header.Name, header.Value);
  }
  if (!options->HostHeader.empty()) h.set(bhttp::field::host, options->HostHeader);
}

}  // namespace sshtunnel::http
