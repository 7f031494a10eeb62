// HTTP/1.1 message rules every hop of the edge applies, free of I/O: how a message's framing is read,
// which framing is refused, and which fields belong to one connection rather than to the message.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

namespace sshtunnel::http {

namespace bhttp = boost::beast::http;

// How a message's Transfer-Encoding fields read: absent, exactly one "chunked" coding, or anything else.
enum class TransferCoding { kNone, kChunked, kOther };
TransferCoding transferCoding(const bhttp::fields& header);

// Whether a parsed request header has a body length the edge cannot know for certain: codings other
// than a single final "chunked", or Transfer-Encoding in an HTTP/1.0 request, which has none. The rest
// of the stream could then be read as the body or as the next request, and a backend may choose the
// other way; such a request is refused before anything is sent on.
bool requestFramingRefused(const bhttp::request_header<>& header);

// The fields that belong to one connection rather than to the message: the fixed hop-by-hop names and
// every name listed in Connection, except the names the edge owns (framing, Host and the forwarding
// headers it writes), which a Connection header cannot remove. Reads the Connection fields once, so that
// a copy of a message can skip them in the same pass; `header` must outlive it unchanged.
class HopByHopFields {
 public:
  explicit HopByHopFields(const bhttp::fields& header);
  bool contains(const bhttp::fields::value_type& field) const;

 private:
  boost::container::small_vector<std::string_view, 4> listed_;  // views into the Connection values
};

// Removes the fields HopByHopFields names.
void removeHopByHopHeaders(bhttp::fields& header);

// The protocol a request asks to switch to ("Connection: upgrade" and its Upgrade field), or empty.
std::string upgradeType(const bhttp::fields& header);

}  // namespace sshtunnel::http
