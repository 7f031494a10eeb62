#include "http/forwarding.h"

#include "base/strip_port.h"

#include <iterator>

namespace common::util {

namespace bhttp = boost::beast::http;

namespace {

std::string_view first(const bhttp::fields& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view() : std::string_view(it->value());
}

// Compares a field name with a header name as a lenient server would: letter case ignored, "_" read as "-".
bool looksLike(std::string_view field, std::string_view name) {
  if (field.size() != name.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    char a = field[i];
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
    it = clientForwardingField(it->name_string()) ? header.erase(it) : std::next(it);
  }
}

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
