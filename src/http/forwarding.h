// Forwarding headers at the HTTP edge: which ones a client may not supply, which ones a reverse proxy
// writes for the service behind it, and which client address a request log should name.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <array>
#include <string>
#include <string_view>

namespace common::util {

// Headers through which a client could claim another address, scheme or host. They are only trustworthy
// when this edge wrote them, so whatever a client sent under these names is dropped on arrival.
inline constexpr std::array<std::string_view, 8> kClientForwardingHeaders = {
    "Forwarded",    "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
    "X-Real-Ip",    "True-Client-IP",  "CF-Connecting-IP", "Fly-Client-IP",
};

// Removes every field a client sent under one of kClientForwardingHeaders, and under a name that some
// servers and frameworks read as one of them or as a client address: any letter case, "_" for "-"
// ("X_Forwarded_For", "x_real_ip"), and "X-Client-IP" and "X-Cluster-Client-IP".
void StripClientForwardingHeaders(boost::beast::http::fields& header);

// Sets the three "X-Forwarded-" headers of a reverse proxy's outbound request from the inbound one:
// each keeps the inbound value when there is one; otherwise For is the peer address cut before its last
// ":" (the whole address when it has none), Proto is "https" over TLS and "http" otherwise, and Host is
// the inbound Host.
void SetXForwarded(const boost::beast::http::fields& in, std::string_view remoteAddr, bool tls,
                   boost::beast::http::fields& out);

// The inbound values SetXForwarded reads, for a caller that has already walked the inbound fields: the
// first value of each name, empty when there is none.
struct InboundForwarding {
  std::string_view forwardedFor;
  std::string_view forwardedProto;
  std::string_view forwardedHost;
  std::string_view host;

  // Takes `field` when it is the first of one of the four names.
  void note(const boost::beast::http::fields::value_type& field);

 private:
  unsigned seen_ = 0;
};
// SetXForwarded from those values, into an `out` that holds none of the three names yet.
void AddXForwarded(const InboundForwarding& in, std::string_view remoteAddr, bool tls,
                   boost::beast::http::fields& out);

// The client address for request logs: "X-Real-Ip" if not empty, else the whole "X-Forwarded-For" value
// if not empty, else the peer address without its port.
std::string ReadUserIP(const boost::beast::http::fields& header, std::string_view remoteAddr);

}  // namespace common::util
