#include "http/edge_server.h"

#include "async/close_timer.h"
#include "async/socket_stream.h"
#include "async/task.h"
#include "base/condition.h"
#include "http/edge_limits.h"
#include "http/message_rules.h"
#include "http/tls_context.h"
#include "http/tls_stream.h"
#include "log/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <exception>
#include <string_view>

namespace sshtunnel::http {

namespace {

using namespace std::chrono_literals;

// What may be read and dropped of a request body nobody read, so that the connection can serve its next
// request; a larger remainder costs more than a new connection.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// How long a connection that is closed with request bytes still arriving keeps reading them: closing at
// once would answer them with a reset, which can destroy the response still in flight to the client.
constexpr auto kLingerTime = 500ms;

bool isParseError(const error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category(); }

// "http://host:port/path?q" -> authority "host:port", target "/path?q".
bool splitAbsoluteTarget(std::string_view target, std::string_view& authority, std::string& path) {
  std::size_t skip = 0;
  if (beast::iequals(target.substr(0, 7), "http://")) {
    skip = 7;
  } else if (beast::iequals(target.substr(0, 8), "https://")) {
    skip = 8;
  } else {
    return false;
  }
  std::string_view rest = target.substr(skip);
  const auto end = rest.find_first_of("/?");
  authority = rest.substr(0, end);
  path = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (path.front() == '?') path.insert(path.begin(), '/');
  return true;
}

}  // namespace

asio::awaitable<error_code> readMore(async::Stream& stream, beast::flat_buffer& buffer) {
  const std::size_t room = buffer.max_size() - buffer.size();
  if (room == 0) co_return bhttp::error::buffer_overflow;
  auto r = co_await stream.read_some(buffer.prepare(std::min(room, kReadSize)));
  buffer.commit(r.bytes);
  if (r.bytes > 0) co_return error_code{};
  co_return r.ec ? r.ec : error_code(asio::error::eof);
}

namespace detail {

// One connection of the edge server: its stream, read buffer and the two deadlines of the exchange in
// progress. Everything here runs on the connection's executor (its strand).
struct EdgeConn {
  enum Which { kRead = 0, kWrite = 1 };

  // What a deadline's timer needs after the connection may be gone: the timers themselves live here, so a
  // handler can wait again for a deadline that moved on.
  struct DeadlineState {
    using Clock = asio::steady_timer::clock_type;
    explicit DeadlineState(const asio::any_io_executor& ex) : timers{asio::steady_timer(ex), asio::steady_timer(ex)} {}
    std::uint64_t generation[2] = {0, 0};
    Clock::time_point due[2];
    bool live[2] = {false, false};  // a wait for the current generation is outstanding
    std::weak_ptr<async::Stream> stream;
    std::function<void()> onTimeout;  // the exchange's; cleared when it ends
    asio::steady_timer timers[2];
  };

  EdgeConn(std::shared_ptr<async::Stream> s, bool isTLS, const EdgeServerOptions& o)
      : stream(std::move(s)),
        remote(stream->remote_address()),
        tls(isTLS),
        options(o),
        firstWait(o.stage_deadlines ? o.header_timeout : o.read_timeout),
        laterWait(o.stage_deadlines ? o.idle_timeout : o.read_timeout),
        readExtension(o.stage_deadlines ? std::chrono::nanoseconds::zero() : o.read_timeout),
        writeExtension(o.stage_deadlines ? std::chrono::nanoseconds::zero() : o.write_timeout),
        deadlines(std::make_shared<DeadlineState>(stream->get_executor())) {
    deadlines->stream = stream;
  }

  ~EdgeConn() { disarmAll(); }

  // From now, the connection is closed unless the deadline is disarmed or extended within `timeout`.
  void arm(Which which, std::chrono::nanoseconds timeout) {
    const std::uint64_t generation = ++deadlines->generation[which];
    if (timeout <= std::chrono::nanoseconds::zero()) {
      deadlines->live[which] = false;
      deadlines->timers[which].cancel();
      return;
    }
    deadlines->due[which] = DeadlineState::Clock::now() + timeout;
    deadlines->live[which] = true;
    deadlines->timers[which].expires_at(deadlines->due[which]);
    wait(deadlines, which, generation);
  }

  // Moves a running deadline to `timeout` from now without touching its timer, which waits again for the
  // rest when it fires: called for every piece of a body, so it costs a clock read. Arms a deadline that
  // is not running.
  void extend(Which which, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    if (!deadlines->live[which]) {
      arm(which, timeout);
      return;
    }
    deadlines->due[which] = DeadlineState::Clock::now() + timeout;
  }

  static void wait(const std::shared_ptr<DeadlineState>& state, Which which, std::uint64_t generation) {
    state->timers[which].async_wait([state, which, generation](const error_code& ec) {
      if (ec || state->generation[which] != generation) return;
      if (DeadlineState::Clock::now() < state->due[which]) {  // extended meanwhile
        state->timers[which].expires_at(state->due[which]);
        wait(state, which, generation);
        return;
      }
      state->live[which] = false;
      if (auto s = state->stream.lock()) s->close();
      if (auto f = std::move(state->onTimeout)) f();
    });
  }

  void disarm(Which which) {
    ++deadlines->generation[which];
    deadlines->live[which] = false;
    deadlines->timers[which].cancel();
  }

  void disarmAll() {
    disarm(kRead);
    disarm(kWrite);
  }

  asio::awaitable<void> serve(const EdgeHandler& handler);
  asio::awaitable<void> replyAndClose(std::string_view statusLine, std::string_view body);
  asio::awaitable<bool> drainBody(PieceParser<true>& parser);
  asio::awaitable<void> closeGracefully(bool inputPending);

  std::shared_ptr<async::Stream> stream;
  const std::string remote;
  const bool tls;
  const EdgeServerOptions options;
  // Fixed per connection by the options: the read deadline while waiting for the first and for a later
  // request, and how far each piece of a body (or of a response) moves a running deadline (zero: not at
  // all, for stage deadlines).
  const std::chrono::nanoseconds firstWait;
  const std::chrono::nanoseconds laterWait;
  const std::chrono::nanoseconds readExtension;
  const std::chrono::nanoseconds writeExtension;
  beast::flat_buffer buffer = newReadBuffer();
  std::shared_ptr<DeadlineState> deadlines;
};

// Answers a request the server refuses before any handler sees it, then ends the connection.
asio::awaitable<void> EdgeConn::replyAndClose(std::string_view statusLine, std::string_view body) {
  arm(kWrite, options.write_timeout);
  std::string text = "HTTP/1.1 ";
  text += statusLine;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += body;
  co_await stream->write_one(asio::buffer(text));
  co_await closeGracefully(true);
}

asio::awaitable<bool> EdgeConn::drainBody(PieceParser<true>& parser) {
  std::size_t left = kMaxDrainBytes;
  while (!parser.is_done()) {
    asio::const_buffer piece;
    if (co_await readPiece(*stream, buffer, parser, piece)) co_return false;
    if (piece.size() > left) co_return false;
    left -= piece.size();
  }
  co_return true;
}

asio::awaitable<void> EdgeConn::closeGracefully(bool inputPending) {
  (void)stream->shutdown_write();
  if (inputPending) {
    arm(kRead, kLingerTime);
    buffer.clear();
    for (std::size_t total = 0; total < kMaxDrainBytes;) {
      auto r = co_await stream->read_some(buffer.prepare(kReadSize));
      if (r.ec) break;
      total += r.bytes;
    }
  }
  disarmAll();
  stream->close();
}

namespace {

// What one connection holds of the shared header budget while a request header is arriving: the read
// buffer's room beyond one read, which every connection has anyway.
class HeaderCharge {
 public:
  explicit HeaderCharge(EdgeLimits* limits) : limits_(limits) {}
  HeaderCharge(const HeaderCharge&) = delete;
  HeaderCharge& operator=(const HeaderCharge&) = delete;
  ~HeaderCharge() { release(); }

  bool operator()(const beast::flat_buffer& buffer) {
    if (!limits_) return true;
    const auto room = static_cast<std::int64_t>(buffer.capacity());
    const std::int64_t want = room > static_cast<std::int64_t>(kReadSize) ? room - static_cast<std::int64_t>(kReadSize) : 0;
    if (want <= held_) return true;
    if (!limits_->ChargeHeader(want - held_)) return false;
    held_ = want;
    return true;
  }

  void release() {
    if (held_ > 0) limits_->ReleaseHeader(held_);
    held_ = 0;
  }

 private:
  EdgeLimits* limits_;
  std::int64_t held_ = 0;
};

}  // namespace

asio::awaitable<void> EdgeConn::serve(const EdgeHandler& handler) {
  for (bool first = true;; first = false) {
    // The read deadline also bounds the wait for the next request of a kept-alive connection.
    arm(kRead, first ? firstWait : laterWait);
    // A large header's buffer is not kept for the connection's life.
    if (buffer.capacity() > 2 * kReadSize && buffer.size() <= kReadSize) buffer.shrink_to_fit();
    PieceParser<true> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // bodies stream through; nothing holds them
    HeaderCharge charge(options.limits.get());
    error_code header_ec = co_await readHeader(*stream, buffer, parser, std::ref(charge));
    charge.release();
    if (error_code ec = header_ec) {
      if (!parser.got_some()) co_return;  // closed, reset or timed out between requests
      if (ec == bhttp::error::header_limit) {
        co_await replyAndClose("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (isParseError(ec)) {
        co_await replyAndClose("400 Bad Request", "400 Bad Request");
      }
      co_return;
    }
    if (!options.stage_deadlines) {
      arm(kWrite, options.write_timeout);
    } else if (!parser.is_done()) {
      arm(kRead, options.read_timeout);  // the body's own time; the response's starts with its first byte
    }
    if (parser.is_done()) disarm(kRead);

    auto& header = parser.get();
    if (header.count(bhttp::field::host) > 1) {
      co_await replyAndClose("400 Bad Request", "400 Bad Request: too many Host headers");
      co_return;
    }
    // An absolute-form target names the host itself, and that name wins over the Host header.
    std::string_view authority;
    std::string path;
    if (splitAbsoluteTarget(header.target(), authority, path)) {
      header.set(bhttp::field::host, std::string(authority));
      header.target(path);
    }
    if (header.version() == 11 && header.find(bhttp::field::host) == header.end()) {
      co_await replyAndClose("400 Bad Request", "400 Bad Request: missing required Host header");
      co_return;
    }
    if (requestFramingRefused(header)) {
      co_await replyAndClose("400 Bad Request", "400 Bad Request: unsupported Transfer-Encoding");
      co_return;
    }

    IncomingRequest req(*this, parser);
    ResponseWriter w(*this, req);
    co_await handler(w, req);
    deadlines->onTimeout = nullptr;
    if (w.hijacked_) co_return;
    if (!w.failed_ && !w.headerWritten_) {
      w.Header().result(bhttp::status::ok);
      w.Header().set(bhttp::field::content_length, "0");
    }
    if (!w.failed_ && !w.finished_) co_await w.Finish();
    if (w.failed_) co_return;
    disarm(kWrite);

    bool keepAlive = w.res_.keep_alive() && w.res_.result() != bhttp::status::switching_protocols;
    if (!parser.is_done()) {
      // A client still waiting for "100 Continue" may never send the body; one that is sending it gets
      // to finish when what is left is small.
      if (req.expectContinue_ && !req.continueSent_) keepAlive = false;
      if (keepAlive) {
        // (No co_await inside && or ||: GCC 12 miscompiles it.)
        const bool drained = co_await drainBody(parser);
        keepAlive = drained;
      }
    }
    if (!keepAlive) {
      co_await closeGracefully(!parser.is_done());
      co_return;
    }
  }
}

}  // namespace detail

// --------------------------------------------------------------------------------------------------
// IncomingRequest

IncomingRequest::IncomingRequest(detail::EdgeConn& conn, PieceParser<true>& parser)
    : conn_(conn), parser_(parser), hasBody_(!parser.is_done()) {
  const auto& h = parser.get();
  expectContinue_ = hasBody_ && h.version() >= 11 && beast::iequals(h[bhttp::field::expect], "100-continue");
}

const std::string& IncomingRequest::RemoteAddr() const { return peer_ ? *peer_ : conn_.remote; }
bool IncomingRequest::TLS() const { return peer_ ? peerTLS_ : conn_.tls; }

std::optional<std::uint64_t> IncomingRequest::ContentLength() const {
  const auto length = parser_.content_length();
  if (!length) return std::nullopt;
  return *length;
}

asio::awaitable<error_code> IncomingRequest::Continue() {
  if (!expectContinue_ || continueSent_ || parser_.is_done()) co_return error_code{};
  continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto r = co_await conn_.stream->write_one(asio::buffer(kContinue));
  co_return r.ec;
}

error_code IncomingRequest::TakeBuffered(std::vector<asio::const_buffer>& pieces, std::size_t maxPieces) {
  auto& buffer = conn_.buffer;
  auto& body = parser_.get().body();
  while (!parser_.is_done() && buffer.size() > 0 && pieces.size() < maxPieces) {
    body = {};
    error_code ec;
    const std::size_t n = parser_.put(buffer.data(), ec);
    buffer.consume(n);
    if (body.size > 0) {
      pieces.emplace_back(body.data, body.size);
      body.size = 0;
    }
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return ec;
    if (n == 0) break;  // the rest has not arrived yet
  }
  if (parser_.is_done()) conn_.disarm(detail::EdgeConn::kRead);
  return {};
}

asio::awaitable<error_code> IncomingRequest::ReadBody(asio::const_buffer& piece) {
  error_code ec = co_await readPiece(*conn_.stream, conn_.buffer, parser_, piece);
  // The read deadline covers the request only; a slow response is the write deadline's business.
  if (ec) co_return ec;
  if (parser_.is_done()) {
    conn_.disarm(detail::EdgeConn::kRead);
  } else if (piece.size() > 0) {
    // A body that keeps arriving is never cut: the deadline is for silence, counted from the last bytes.
    conn_.extend(detail::EdgeConn::kRead, conn_.readExtension);
  }
  // Nor is the exchange, by a response deadline that started with the request: the wait for the answer
  // counts from the request's latest bytes.
  if (piece.size() > 0 || parser_.is_done()) conn_.extend(detail::EdgeConn::kWrite, conn_.writeExtension);
  co_return ec;
}

// --------------------------------------------------------------------------------------------------
// ResponseWriter

ResponseWriter::ResponseWriter(detail::EdgeConn& conn, const IncomingRequest& req)
    : conn_(conn),
      req_(req),
      headRequest_(req.Header().method() == bhttp::verb::head),
      requestVersion_(req.Header().version()) {
  res_.result(bhttp::status::ok);
}

asio::awaitable<error_code> ResponseWriter::WriteHeader() { co_return co_await sendHeader({}); }

asio::awaitable<error_code> ResponseWriter::sendHeader(asio::const_buffer first) {
  if (failed_) co_return error_code(asio::error::broken_pipe);
  if (headerWritten_) co_return error_code{};
  headerWritten_ = true;
  res_.version(requestVersion_ >= 11 ? 11 : 10);
  const unsigned status = res_.result_int();
  bodyAllowed_ = !(headRequest_ || (status >= 100 && status < 200) || status == 204 || status == 304);
  if (status != 101) {  // a protocol switch keeps the Connection header its handler wrote
    bool keepAlive = req_.parser_.keep_alive();
    if (!req_.BodyDone() && req_.expectContinue_ && !req_.continueSent_) keepAlive = false;
    if (bodyAllowed_ && !res_.has_content_length()) {
      if (res_.version() == 11) {
        res_.chunked(true);
      } else {
        keepAlive = false;  // an HTTP/1.0 client learns where the body ends from the close
      }
    }
    res_.keep_alive(keepAlive && !closeAfter_);
  }
  // A small response leaves in one write (and, over TLS, one record) instead of two.
  const bool withBody = bodyAllowed_ && first.size() > 0;
  mw_.Start(res_.base(), bodyAllowed_ && res_.chunked());
  if (conn_.options.stage_deadlines) conn_.arm(detail::EdgeConn::kWrite, conn_.options.write_timeout);
  error_code ec = co_await mw_.WriteHeader(*conn_.stream, withBody ? first : asio::const_buffer{});
  if (ec) {
    failed_ = true;
  } else {
    if (withBody) bodyBytes_ += first.size();
    conn_.extend(detail::EdgeConn::kWrite, conn_.writeExtension);
  }
  co_return ec;
}

asio::awaitable<error_code> ResponseWriter::Write(asio::const_buffer piece) {
  if (!headerWritten_) co_return co_await sendHeader(piece);
  if (failed_) co_return error_code(asio::error::broken_pipe);
  if (!bodyAllowed_ || piece.size() == 0) co_return error_code{};
  error_code ec = co_await mw_.WritePiece(*conn_.stream, piece);
  if (ec) {
    failed_ = true;
  } else {
    bodyBytes_ += piece.size();
    // A response that keeps moving is never cut (event streams, slow downloads): the write deadline
    // counts from the last bytes written.
    conn_.extend(detail::EdgeConn::kWrite, conn_.writeExtension);
  }
  co_return ec;
}

asio::awaitable<error_code> ResponseWriter::Finish() {
  if (!headerWritten_) {
    if (error_code ec = co_await WriteHeader()) co_return ec;
  }
  if (failed_) co_return error_code(asio::error::broken_pipe);
  if (finished_) co_return error_code{};
  finished_ = true;
  if (!bodyAllowed_) co_return error_code{};
  error_code ec = co_await mw_.Finish(*conn_.stream);
  if (ec) failed_ = true;
  co_return ec;
}

asio::awaitable<error_code> ResponseWriter::WriteWhole(std::string_view body) {
  res_.set(bhttp::field::content_length, std::to_string(body.size()));
  error_code ec = co_await Write(asio::buffer(body));  // the header goes with the body
  if (!ec) ec = co_await Finish();
  co_return ec;
}

void ResponseWriter::Abort() {
  failed_ = true;
  conn_.stream->close();
}

void ResponseWriter::OnTimeout(std::function<void()> f) { conn_.deadlines->onTimeout = std::move(f); }

ResponseWriter::Hijacked ResponseWriter::Hijack() {
  hijacked_ = true;
  conn_.disarmAll();
  return Hijacked{*conn_.stream, conn_.buffer.data()};
}

// --------------------------------------------------------------------------------------------------
// EdgeServer

EdgeServer::EdgeServer(EdgeServerOptions options, EdgeHandler handler)
    : options_(options), handler_(std::move(handler)) {}

void EdgeServer::Close() {
  closed_ = true;
  if (Listener* l = listener_.load()) (void)l->Close();
}

// `place` is held by this frame until the connection ends.
asio::awaitable<void> EdgeServer::serveAdmitted(std::shared_ptr<async::Stream> stream, bool tls,
                                                [[maybe_unused]] EdgeLimits::Place place) {
  co_await ServeConn(std::move(stream), tls);
}

asio::awaitable<void> EdgeServer::ServeConn(std::shared_ptr<async::Stream> stream, bool tls) {
  detail::EdgeConn conn(stream, tls, options_);
  try {
    co_await conn.serve(handler_);
  } catch (const std::exception& e) {
    logging::error("HTTP connection failed", {{"remoteAddr", conn.remote}, {"err", std::string_view(e.what())}});
  }
  conn.disarmAll();
  stream->close();
}

template <class Socket>
asio::awaitable<void> EdgeServer::serveTLSConn(Socket socket, std::shared_ptr<asio::ssl::context> context,
                                               EdgeLimits::Place place) {
  auto stream = std::make_shared<TlsStream<Socket>>(std::move(socket), *context);
  // The handshake is part of reading the first request, under the same deadline.
  async::CloseTimer deadline(stream->get_executor());
  deadline.arm_after(*stream, options_.read_timeout);
  error_code ec = co_await stream->handshake();
  if (ec && options_.resumeHandshake && SSL_want_client_hello_cb(stream->ssl().native_handle())) {
    co_await options_.resumeHandshake(stream->ssl().native_handle());
    ec = co_await stream->handshake();
  }
  deadline.cancel();
  if (ec) {
    stream->close();
    co_return;
  }
  co_await serveAdmitted(stream, true, std::move(place));
}

template <class Socket>
std::optional<EdgeLimits::Place> EdgeServer::admit(Socket& socket) {
  if (!options_.limits) return EdgeLimits::Place{};
  error_code ec;
  boost::asio::ip::address address;  // Unix-socket peers (a local front proxy) count as one address
  if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) address = socket.remote_endpoint(ec).address();
  if (ec) {  // gone already
    socket.close(ec);
    return std::nullopt;
  }
  auto admission = options_.limits->Admit(address);
  if (admission.refusal == EdgeLimits::Refusal::kNone) return std::move(admission.place);
  const bool perAddress = admission.refusal == EdgeLimits::Refusal::kPerAddress;
  std::int64_t unlogged = 0;
  if (options_.limits->ShouldWarn(unlogged)) {
    const auto& config = options_.limits->Config();
    logging::warn("HTTP connection refused: too many open connections",
                  {{"remoteAddr", address.to_string()},
                   {"cap", perAddress ? "per client address" : "in all"},
                   {"limit", perAddress ? config.maxConnsPerAddress : config.maxConns},
                   {"refusedUnlogged", unlogged}});
  }
  socket.close(ec);
  return std::nullopt;
}

asio::awaitable<base::Error> EdgeServer::acceptLoop(Listener& listener, std::shared_ptr<asio::ssl::context> tls) {
  listener_ = &listener;
  if (closed_) (void)listener.Close();
  for (;;) {
    auto [ec, accepted] = co_await listener.AcceptSocket();
    if (ec) {
      if (closed_) co_return base::error(base::Condition::server_closed, kErrServerClosed);
      co_return base::Error::from_code(ec);
    }
    std::visit(
        [&](auto& socket) {
          using Socket = std::decay_t<decltype(socket)>;
          auto place = admit(socket);
          if (!place) return;
          auto ex = socket.get_executor();  // the connection's own strand
          if (tls) {
            async::spawn(ex, serveTLSConn(std::move(socket), tls, std::move(*place)), "serveTLSConn");
          } else {
            async::spawn(ex, serveAdmitted(std::make_shared<async::SocketStream<Socket>>(std::move(socket)), false,
                                           std::move(*place)),
                         "ServeConn");
          }
        },
        accepted);
  }
}

asio::awaitable<base::Error> EdgeServer::Serve(Listener& listener) { return acceptLoop(listener, nullptr); }

asio::awaitable<base::Error> EdgeServer::ServeTLS(Listener& listener, std::string certPath, std::string keyPath) {
  auto tls = ServerTlsContext(certPath, keyPath);
  if (!tls) co_return tls.error();
  co_return co_await acceptLoop(listener, std::move(*tls));
}

asio::awaitable<base::Error> EdgeServer::ServeTLS(Listener& listener, std::shared_ptr<asio::ssl::context> tls) {
  return acceptLoop(listener, std::move(tls));
}

}  // namespace sshtunnel::http
