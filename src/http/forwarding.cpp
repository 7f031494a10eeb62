/*
 * Removes forwarding fields from a header, works out the three X-Forwarded values for an outbound
 * request, and picks the address to log. Two routes share one set of fallback rules: SetXForwarded
 * looks the inbound values up by name, while AddXForwarded takes those that
 * InboundForwarding::note gathered during a caller's own walk. Values travel as views, so the
 * inbound fields and the peer address must stay alive until they are written out. The readers do
 * no stripping themselves, so StripClientForwardingHeaders has to run before them if client-sent
 * values are not to count.
 */
#include "http/forwarding.h"

#include "base/strip_port.h"

#include <boost/beast/core/string.hpp>

#include <iterator>

namespace common::util {

namespace bhttp = boost::beast::http;

namespace {

// A missing field and an empty value both come back as an empty view, so callers fall back the
// same way for either. Among duplicates, find gives the first one.
std::string_view first(const bhttp::fields& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view() : std::string_view(it->value());
}

// Compares a field name with a header name as a lenient server would: letter case ignored, "_" read as "-".
bool looksLike(std::string_view field, std::string_view name) {
  // Equal lengths keep name[i] in range in the loop.
  if (field.size() != name.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    char a = field[i];
    // Only the received name is folded, since the listed names are all spelled with "-":
    // "x_real_ip" turns into "x-real-ip" and matches "X-Real-Ip".
    if (a == '_') a = '-';
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    char b = name[i];
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

constexpr std::string_view kClientAddressLookAlikes[] = {"X-Client-IP", "X-Cluster-Client-IP"};

bool clientForwardingField(std::string_view field) {
  for (std::string_view name : kClientForwardingHeaders) {
    if (looksLike(field, name)) return true;
  }
  for (std::string_view name : kClientAddressLookAlikes) {
    if (looksLike(field, name)) return true;
  }
  return false;
}

}  // namespace

void StripClientForwardingHeaders(bhttp::fields& header) {
  for (auto it = header.begin(); it != header.end();) {
    // Erasing destroys the current element, so the walk goes on from the iterator erase returns.
    it = clientForwardingField(it->name_string()) ? header.erase(it) : std::next(it);
  }
}

namespace {

// The three values of the outbound request, as SetXForwarded's comment says.
struct XForwardedValues {
  std::string_view forwardedFor, proto, host;
};

XForwardedValues xForwardedValues(std::string_view forwardedFor, std::string_view proto, std::string_view forwardedHost,
                                  std::string_view host, std::string_view remoteAddr, bool tls) {
  if (forwardedFor.empty()) {
    const auto colon = remoteAddr.rfind(':');
    forwardedFor = colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
  }
  if (proto.empty()) proto = tls ? "https" : "http";
  if (forwardedHost.empty()) forwardedHost = host;
  return {forwardedFor, proto, forwardedHost};
}

}  // namespace

void SetXForwarded(const bhttp::fields& in, std::string_view remoteAddr, bool tls, bhttp::fields& out) {
  const XForwardedValues v = xForwardedValues(first(in, "X-Forwarded-For"), first(in, "X-Forwarded-Proto"),
                                              first(in, "X-Forwarded-Host"), first(in, "Host"), remoteAddr, tls);
  out.set("X-Forwarded-For", v.forwardedFor);
  out.set("X-Forwarded-Proto", v.proto);
  out.set("X-Forwarded-Host", v.host);
}

void InboundForwarding::note(const bhttp::fields::value_type& field) {
  auto take = [&](unsigned bit, std::string_view& slot) {
    // The bit is set even for an empty value, so a later duplicate cannot replace an empty first
    // field. That matches what first() yields for SetXForwarded.
    if (seen_ & bit) return;
    seen_ |= bit;
    slot = field.value();
  };
  if (field.name() == bhttp::field::host) {
    take(1, host);
    return;
  }
  // Beast has no constant for the X-Forwarded names and reports them as unknown, so known fields
  // leave here without a string comparison.
  if (field.name() != bhttp::field::unknown) return;
  const std::string_view name = field.name_string();
  // The prefix has 12 characters and the shortest suffix, "For", has 3, hence 15.
  if (name.size() < 15 || !boost::beast::iequals(name.substr(0, 12), "X-Forwarded-")) return;
  if (boost::beast::iequals(name, "X-Forwarded-For")) {
    take(2, forwardedFor);
  } else if (boost::beast::iequals(name, "X-Forwarded-Proto")) {
    take(4, forwardedProto);
  } else if (boost::beast::iequals(name, "X-Forwarded-Host")) {
    take(8, forwardedHost);
  }
}

void AddXForwarded(const InboundForwarding& in, std::string_view remoteAddr, bool tls, bhttp::fields& out) {
  const XForwardedValues v =
      xForwardedValues(in.forwardedFor, in.forwardedProto, in.forwardedHost, in.host, remoteAddr, tls);
  // Unlike set, insert leaves existing fields of that name in place, so a name already in `out`
  // would be sent twice.
  out.insert("X-Forwarded-For", v.forwardedFor);
  out.insert("X-Forwarded-Proto", v.proto);
  out.insert("X-Forwarded-Host", v.host);
}

std::string ReadUserIP(const bhttp::fields& header, std::string_view remoteAddr) {
  if (auto ip = first(header, "X-Real-Ip"); !ip.empty()) return std::string(ip);
  if (auto chain = first(header, "X-Forwarded-For"); !chain.empty()) return std::string(chain);
  return sshtunnel::util::StripPort(remoteAddr);
}

}  // namespace common::util
