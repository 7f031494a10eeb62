#include "http/forwarding.h"

#include "base/strip_port.h"

namespace common::util {

namespace bhttp = boost::beast::http;

namespace {

std::string_view first(const bhttp::fields& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view() : std::string_view(it->value());
}

}  // namespace

void SetXForwarded(const bhttp::fields& in, std::string_view remoteAddr, bool tls, bhttp::fields& out) {
  std::string_view forwardedFor = first(in, "X-Forwarded-For");
  if (forwardedFor.empty()) {
    const auto colon = remoteAddr.rfind(':');
    forwardedFor = colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
  }
  out.set("X-Forwarded-For", forwardedFor);

  std::string_view proto = first(in, "X-Forwarded-Proto");
  if (proto.empty()) proto = tls ? "https" : "http";
  out.set("X-Forwarded-Proto", proto);

  std::string_view host = first(in, "X-Forwarded-Host");
  if (host.empty()) host = first(in, "Host");
  out.set("X-Forwarded-Host", host);
}

std::string ReadUserIP(const bhttp::fields& header, std::string_view remoteAddr) {
  if (auto ip = first(header, "X-Real-Ip"); !ip.empty()) return std::string(ip);
  if (auto chain = first(header, "X-Forwarded-For"); !chain.empty()) return std::string(chain);
  return sshtunnel::util::StripPort(remoteAddr);
}

}  // namespace common::util
