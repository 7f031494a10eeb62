// The HTTP/1.1 server of every listener (the public edge, monitoring, admin): it streams request and
// response bodies through a handler instead of holding whole messages, so a reverse proxy can relay uploads,
// downloads and protocol upgrades of any size (http/server.h adapts handlers of whole messages to it).
// Serves plain or TLS connections from a Listener.
//
// Timeouts are those of one HTTP exchange, fixed points in time rather than per operation:
//   - read timeout: from the moment the server starts waiting for a request (including the wait for the
//     next request on a kept-alive connection) until that request's header and body have arrived;
//   - write timeout: from the end of the request header until the response has been written.
// A deadline that passes closes the connection. Once a handler has taken a connection over for a
// protocol switch (Hijack, after a 101 response) neither applies any more: an upgraded connection such as
// a WebSocket lives as long as its two ends want it to.
//
// Servers of small whole messages (monitoring, admin) ask for stage deadlines instead (see
// EdgeServerOptions::stage_deadlines): fixed ones for the header, the body and the response, none for
// the handler's own time.
//
// Messages are parsed and serialised by Beast over async::Stream, one virtual call per read or write.
#pragma once

#include "async/listen.h"
#include "async/stream.h"
#include "base/error.h"
#include "http/edge_limits.h"
#include "http/message_writer.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sshtunnel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------------
// Message I/O over async::Stream, shared by the server side and the reverse proxy's backend side.

// A body that is never stored: the parser hands each decoded piece out in place, as a view into the
// connection's read buffer, so a relay passes it on without a copy and holds at most one read of a body
// whatever the body's size.
struct PieceBody {
  struct value_type {
    const char* data = nullptr;
    std::size_t size = 0;  // 0 once the piece was taken
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      // A piece not yet taken holds the parser back until it is.
      if (body_.size != 0) {
        ec = bhttp::error::need_buffer;
        return 0;
      }
      const asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
      body_.data = static_cast<const char*>(b.data());
      body_.size = b.size();
      ec = {};
      return b.size();
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

template <bool isRequest>
using PieceParser = bhttp::parser<isRequest, PieceBody>;

// One read's worth: what a connection reads at a time and the most a body piece can be.
inline constexpr std::size_t kReadSize = 32 * 1024;
// The largest request or response header accepted (the same bound as common HTTP servers use).
inline constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// A read buffer for one connection: room for the largest header plus one read.
inline beast::flat_buffer newReadBuffer() { return beast::flat_buffer(kMaxHeaderBytes + kReadSize); }

// Reads once into `buffer`, never beyond its maximum size. Data comes first: an error that arrives with
// data is seen by the next read.
asio::awaitable<error_code> readMore(async::Stream& stream, beast::flat_buffer& buffer);

// Accepts every growth of a read buffer.
struct AnyGrowth {
  bool operator()(const beast::flat_buffer&) const { return true; }
};

// Parses a message header from `buffer`, reading as needed. Leaves what follows the header in the buffer.
// `grown` sees the buffer whenever the header in it is unfinished, before waiting for more; when it says
// no, reading stops with header_limit, as for a header over the parser's limit.
template <bool isRequest, class Grown = AnyGrowth>
asio::awaitable<error_code> readHeader(async::Stream& stream, beast::flat_buffer& buffer,
                                       PieceParser<isRequest>& parser, Grown grown = {}) {
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t n = 0;
      try {
        n = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // Beast keeps a field's name and value in 16-bit lengths: a longer field is over our field-size
        // limit, whatever the header's total.
        co_return bhttp::error::header_limit;
      }
      buffer.consume(n);
      if (parser.is_header_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!grown(buffer)) co_return bhttp::error::header_limit;
    }
    if (error_code ec = co_await readMore(stream, buffer)) {
      if (ec == asio::error::eof && parser.got_some()) co_return bhttp::error::partial_message;
      co_return ec;
    }
  }
}

// The next piece of a message body, or an empty buffer once the body is complete. The piece lies in
// `buffer` and stays valid until the next call: use it (write it on) before reading again.
template <bool isRequest>
asio::awaitable<error_code> readPiece(async::Stream& stream, beast::flat_buffer& buffer,
                                      PieceParser<isRequest>& parser, asio::const_buffer& piece) {
  auto& body = parser.get().body();
  piece = {};
  for (;;) {
    if (parser.is_done()) co_return error_code{};
    if (buffer.size() > 0) {
      body = {};
      error_code ec;
      const std::size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (body.size > 0) {
        piece = asio::const_buffer(body.data, body.size);
        body.size = 0;
        co_return error_code{};
      }
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) co_return ec;
      if (parser.is_done()) co_return error_code{};
      if (n > 0 && !ec) continue;  // framing (a chunk header) was consumed; parse on
    }
    error_code ec = co_await readMore(stream, buffer);
    if (ec == asio::error::eof) {
      // Only a body that runs to the end of the connection may end here.
      if (!parser.need_eof()) co_return bhttp::error::partial_message;
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
}

// Writes what a serializer has ready and returns at the next boundary: with `headerOnly`, once the header
// is out (the serializer must be split); otherwise once the body buffer handed to it (framing included)
// is out, or the message is complete.
template <class Serializer>
asio::awaitable<error_code> writeSerialized(async::Stream& stream, Serializer& sr, bool headerOnly) {
  for (;;) {
    if (sr.is_done() || (headerOnly && sr.is_header_done())) co_return error_code{};
    error_code ec;
    std::array<asio::const_buffer, 16> bufs;
    std::size_t count = 0;
    std::size_t total = 0;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        if (count == bufs.size()) break;  // the rest goes out on the next round
        if (b.size() == 0) continue;
        bufs[count++] = b;
        total += b.size();
      }
    });
    if (ec == bhttp::error::need_buffer) co_return error_code{};
    if (ec) co_return ec;
    if (total > 0) {
      auto r = co_await stream.write(std::span<const asio::const_buffer>(bufs.data(), count));
      if (r.ec) co_return r.ec;
    }
    sr.consume(total);
  }
}

// ---------------------------------------------------------------------------------------------------
// The server.

namespace detail {
struct EdgeConn;
}

// The request a handler serves. Its header may be changed (the public front handler rewrites forwarding
// headers before passing the request on); its body is read in pieces.
class IncomingRequest {
 public:
  bhttp::request_header<>& Header() { return parser_.get().base(); }
  const bhttp::request_header<>& Header() const { return parser_.get().base(); }
  // The peer's address: "ip:port" ("[v6]:port"), or the peer of a Unix socket ("@").
  const std::string& RemoteAddr() const;
  bool TLS() const;
  // For a request a trusted hop passed on (another node of the same service, after authenticating
  // itself): the visitor's address and whether the visitor came over TLS, as that hop saw them. From
  // then on RemoteAddr() and TLS() answer with these.
  void SetPeer(std::string remoteAddr, bool tls) {
    peer_ = std::move(remoteAddr);
    peerTLS_ = tls;
  }

  // Whether the request has a body still to read; its framing as the client sent it.
  bool HasBody() const { return hasBody_; }
  bool BodyDone() const { return parser_.is_done(); }
  bool Chunked() const { return parser_.chunked(); }
  std::optional<std::uint64_t> ContentLength() const;
  // "Connection: upgrade" with an "Upgrade" header on HTTP/1.1.
  bool IsUpgrade() const { return parser_.upgrade(); }

  // Sends "100 Continue" if the client asked to wait for it before sending its body and nothing has been
  // answered yet. Call before the first ReadBody when the body will be read; a handler that answers
  // without reading the body leaves it out, and the connection is then closed after the response.
  asio::awaitable<error_code> Continue();

  // The next piece of the body; an empty buffer once the body is complete. The piece stays valid until
  // the next call. At most one ReadBody may be outstanding.
  asio::awaitable<error_code> ReadBody(asio::const_buffer& piece);

  // Takes the pieces of the body that have already arrived, without waiting for more (at most
  // `maxPieces`), so that a body which came whole with its header is checked before anything is sent on.
  // The pieces stay valid until the next ReadBody. Fails when the framing is malformed.
  error_code TakeBuffered(std::vector<asio::const_buffer>& pieces, std::size_t maxPieces);

 private:
  friend struct detail::EdgeConn;
  friend class ResponseWriter;
  IncomingRequest(detail::EdgeConn& conn, PieceParser<true>& parser);

  detail::EdgeConn& conn_;
  PieceParser<true>& parser_;
  bool hasBody_;
  std::optional<std::string> peer_;
  bool peerTLS_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
};

// What the handler answers with: a header, then body pieces, each written (and so flushed) before the
// call returns.
class ResponseWriter {
 public:
  // Status and fields of the response to send. Until WriteHeader, the handler may change them freely.
  bhttp::response_header<>& Header() { return res_.base(); }

  // Sends the header. Framing follows its fields: a Content-Length is kept; without one the body is
  // chunked for an HTTP/1.1 client and runs until the connection closes for an HTTP/1.0 one. Responses to
  // HEAD and with status 1xx, 204 or 304 carry no body.
  asio::awaitable<error_code> WriteHeader();
  // A piece of the body (ignored when the response carries none).
  asio::awaitable<error_code> Write(asio::const_buffer piece);
  // Ends the body (the last chunk of a chunked body).
  asio::awaitable<error_code> Finish();
  // A whole response in one call: the header with a Content-Length, then the body.
  asio::awaitable<error_code> WriteWhole(std::string_view body);

  // Ends the connection at once, so that the client sees a response that was cut off as such rather
  // than as complete.
  void Abort();

  // The connection ends after this response (sent with "Connection: close"): the request stream can no
  // longer be trusted to be in step. Call before WriteHeader.
  void CloseAfter() { closeAfter_ = true; }

  // Called on the connection's executor if a deadline ends the connection during this exchange, so that
  // work done on the client's behalf (a backend request) stops with it instead of running on.
  void OnTimeout(std::function<void()> f);

  bool HeaderWritten() const { return headerWritten_; }
  // Body bytes written so far.
  std::uint64_t BodyBytes() const { return bodyBytes_; }
  bool Finished() const { return finished_; }

  // After a 101 header went out: takes the connection over for the new protocol. The server's timeouts
  // stop applying and the server will not read or write the connection again; it closes it when the
  // handler returns. `pending` holds what the client sent after the request, to pass on first.
  struct Hijacked {
    async::Stream& stream;
    asio::const_buffer pending;
  };
  Hijacked Hijack();

 private:
  friend struct detail::EdgeConn;
  ResponseWriter(detail::EdgeConn& conn, const IncomingRequest& req);
  // Sends the header, with `first` (a body piece, when the response carries one) in the same write.
  asio::awaitable<error_code> sendHeader(asio::const_buffer first);

  detail::EdgeConn& conn_;
  const IncomingRequest& req_;
  bhttp::response<bhttp::empty_body> res_;
  MessageWriter mw_;
  bool headRequest_;
  unsigned requestVersion_;
  bool bodyAllowed_ = true;
  bool headerWritten_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool closeAfter_ = false;
  std::uint64_t bodyBytes_ = 0;
};

using EdgeHandler = std::function<asio::awaitable<void>(ResponseWriter&, IncomingRequest&)>;

struct EdgeServerOptions {
  std::chrono::nanoseconds read_timeout{0};   // zero: none
  std::chrono::nanoseconds write_timeout{0};  // zero: none
  // Connection caps and the header budget, shared by every server given the same value; null: none.
  std::shared_ptr<EdgeLimits> limits;
  // Awaited once when a TLS handshake paused in the context's client-hello callback (which returned
  // SSL_CLIENT_HELLO_RETRY); the handshake resumes after it. Null: such a handshake fails.
  std::function<asio::awaitable<void>(SSL*)> resumeHandshake{};

  // Stage deadlines, for servers of small whole messages: each stage of an exchange gets a fixed time of
  // its own that a trickle of bytes does not move. The request header within header_timeout of the start
  // of the wait for it (idle_timeout instead for a later request on a kept-alive connection), its body
  // within read_timeout of the header's end, the response within write_timeout of its first byte; the
  // handler's own time is not bounded (a profile that takes its seconds). Zero: no deadline for that
  // stage. Off: the exchange deadlines described at the top of this file.
  bool stage_deadlines = false;
  std::chrono::nanoseconds header_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
};

// The orderly end of serving after Close().
inline constexpr const char* kErrServerClosed = "http: Server closed";

class EdgeServer {
 public:
  EdgeServer(EdgeServerOptions options, EdgeHandler handler);

  // Serves until the listener fails; returns the error ("http: Server closed" after Close()).
  asio::awaitable<base::Error> Serve(Listener& listener);
  // The same over TLS; the certificate chain and key files are read once, when serving starts.
  asio::awaitable<base::Error> ServeTLS(Listener& listener, std::string certPath, std::string keyPath);
  // The same with a context built by the caller (one whose certificate is picked per connection).
  asio::awaitable<base::Error> ServeTLS(Listener& listener, std::shared_ptr<asio::ssl::context> tls);
  // Stops accepting; connections in progress go on.
  void Close();

  // Serves one connection until it ends. `tls` tells the handler how the request arrived.
  asio::awaitable<void> ServeConn(std::shared_ptr<async::Stream> stream, bool tls);

 private:
  // A place under the connection caps for an accepted socket (an empty one without caps); none, and the
  // socket closed, past a cap.
  template <class Socket>
  std::optional<EdgeLimits::Place> admit(Socket& socket);
  asio::awaitable<void> serveAdmitted(std::shared_ptr<async::Stream> stream, bool tls, EdgeLimits::Place place);
  template <class Socket>
  asio::awaitable<void> serveTLSConn(Socket socket, std::shared_ptr<asio::ssl::context> tls,
                                     EdgeLimits::Place place);
  asio::awaitable<base::Error> acceptLoop(Listener& listener, std::shared_ptr<asio::ssl::context> tls);

  const EdgeServerOptions options_;
  const EdgeHandler handler_;
  std::atomic<bool> closed_{false};
  std::atomic<Listener*> listener_{nullptr};
};

}  // namespace sshtunnel::http
