// libFuzzer target for the edge's request path: a visitor's bytes are parsed as the edge parses them
// (Beast's parser with the edge's limits and refusals), each accepted request is rewritten by the edge's
// header rules and serialised with the edge's framing, and what a recording backend receives is read
// back with a strict parser.
//
// Properties checked (the ones request smuggling breaks):
// - the backend reads exactly one request per request the edge accepted, no more and no fewer, and no
//   byte is left over;
// - each carries the visitor's method, target, Host and decoded body;
// - the framing is one field at most (Content-Length or "Transfer-Encoding: chunked"), whatever the
//   visitor named in Connection and whatever the forward's options remove or set.
//
// The first input byte chooses the proxy options and where the input is split between reads; the rest is
// the visitor's stream.
#include "sshtunnel/forward/http/header_rules.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace sh = sshtunnel::http;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Accepted {
  std::string method;
  std::string target;
  std::string host;
  std::string body;
};

// The edge's refusals after a header parsed (the server's own checks, before any handler).
bool refusedHeader(const bhttp::request_header<>& h) {
  if (h.count(bhttp::field::host) > 1) return true;
  if (h.version() == 11 && h.find(bhttp::field::host) == h.end()) return true;
  return sh::requestFramingRefused(h);
}

// Serialises an outbound header and body as the proxy does: the header alone, then the body as a piece
// (the proxy passes on what it read, piece by piece), then the end of the body.
std::string serialise(const bhttp::request_header<>& header, const std::string& body) {
  std::string out;
  bhttp::request<bhttp::buffer_body> msg(header);
  bhttp::request_serializer<bhttp::buffer_body> sr(msg);
  sr.split(true);
  auto drain = [&](bool headerOnly) {
    for (;;) {
      if (sr.is_done() || (headerOnly && sr.is_header_done())) return;
      boost::system::error_code ec;
      std::size_t n = 0;
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
      });
      if (ec == bhttp::error::need_buffer) return;
      check(!ec);
      sr.consume(n);
    }
  };
  msg.body() = {nullptr, 0, false};
  drain(true);
  if (!body.empty()) {
    msg.body() = {const_cast<char*>(body.data()), body.size(), true};
    drain(false);
  }
  msg.body() = {nullptr, 0, false};
  drain(false);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const std::uint8_t control = data[0];
  std::string_view visitor(reinterpret_cast<const char*>(data + 1), size - 1);

  sshtunnel::ssh2::ProxyConfig options;
  if (control & 1) options.RemoveRequestHeaders = {"Content-Length", "Transfer-Encoding", "Connection", "X-Real-Ip"};
  if (control & 2) options.RequestHeaders = {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}, {"X-Team", "b"}};
  if (control & 4) options.HostHeader = "internal.example:8443";
  const bool withOptions = (control & 7) != 0;
  const bool tls = control & 8;
  const std::size_t readSize = 1 + (control >> 4) * 7;  // the visitor's bytes arrive in reads of this size

  beast::flat_buffer buffer;
  std::size_t offered = 0;
  auto readMore = [&]() {
    if (offered == visitor.size()) return false;
    const std::size_t n = std::min(readSize, visitor.size() - offered);
    auto dst = buffer.prepare(n);
    std::memcpy(dst.data(), visitor.data() + offered, n);
    buffer.commit(n);
    offered += n;
    return true;
  };

  std::vector<Accepted> accepted;
  std::string backend;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    // The edge streams bodies of any declared length; here a body cannot outgrow the input, and a larger
    // declared length (which the string body would reserve up front) can never complete either way.
    parser.body_limit(visitor.size());
    boost::system::error_code ec;
    bool ok = true;
    // Header, then body, reading as the edge does; any parse error refuses the request.
    while (!parser.is_done()) {
      if (buffer.size() > 0) {
        std::size_t n = 0;
        try {
          n = parser.put(buffer.data(), ec);
        } catch (const std::length_error&) {
          ok = false;
          break;
        }
        buffer.consume(n);
        if (ec && ec != bhttp::error::need_more) {
          ok = false;
          break;
        }
        if (parser.is_header_done() && !parser.is_done() && refusedHeader(parser.get())) {
          ok = false;
          break;
        }
        if (n > 0) continue;
      }
      if (!readMore()) {
        ok = false;
        break;
      }
    }
    if (!ok || refusedHeader(parser.get())) break;

    const auto& in = parser.get();
    sh::OutboundFraming framing;
    if (parser.chunked()) {
      framing.chunked = true;
    } else if (const auto length = parser.content_length()) {
      framing.length = *length;
    }
    bhttp::request_header<> out = in.base();
    sh::rewriteOutboundRequest(out, "203.0.113.7:5555", tls, framing, withOptions ? &options : nullptr);
    backend += serialise(out, in.body());

    Accepted a;
    a.method = std::string(in.method_string());
    a.target = std::string(in.target());
    a.host = (control & 4) ? options.HostHeader : std::string(in[bhttp::field::host]);
    a.body = in.body();
    accepted.push_back(std::move(a));
    if (!in.keep_alive()) break;
  }

  // The recording backend: a strict parser over everything it received.
  std::string_view rest(backend);
  for (const Accepted& a : accepted) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(1 << 20);
    p.body_limit(backend.size());
    p.eager(true);
    boost::system::error_code ec;
    const std::size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    check(!ec && p.is_done());
    rest.remove_prefix(n);
    const auto& got = p.get();
    check(got.method_string() == a.method);
    check(got.target() == a.target);
    check(got[bhttp::field::host] == a.host);
    check(got.body() == a.body);
    check(got.count(bhttp::field::content_length) + got.count(bhttp::field::transfer_encoding) <= 1);
    if (!a.body.empty()) check(got.count(bhttp::field::content_length) + got.count(bhttp::field::transfer_encoding) == 1);
    if (got.count(bhttp::field::transfer_encoding) == 1) check(beast::iequals(got[bhttp::field::transfer_encoding], "chunked"));
  }
  check(rest.empty());
  return 0;
}
