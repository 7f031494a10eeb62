#include "sshtunnel/forward/http/proxy.h"

#include "async/completion.h"
#include "async/task.h"
#include "base/strip_port.h"
#include "http/forwarding.h"
#include "http/message_writer.h"
#include "log/logger.h"
#include "sshtunnel/forward/http/header_rules.h"
#include "sshtunnel/forward/http/internal_headers.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <array>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sshtunnel::http {

namespace {

// What an idle connection reads while it waits: the start of the next response, or the sign that the
// other side closed it.
constexpr std::size_t kIdleReadSize = 4096;
constexpr std::size_t kCopyBufferSize = 32 * 1024;
// Body pieces checked before the backend is contacted: those that arrived with the header (a chunked body
// of many tiny chunks streams the rest).
constexpr std::size_t kMaxEarlyPieces = 16;

void closeAll(std::vector<std::shared_ptr<BackendConn>>& conns);

}  // namespace

// --------------------------------------------------------------------------------------------------
// tunnelConn and dialPf

tunnelConn::tunnelConn(std::shared_ptr<async::Stream> conn, std::shared_ptr<async::Context> ctx, async::Stop stop,
                       std::weak_ptr<ssh2::PortForward> forward, std::shared_ptr<ssh2::TunnelTraffic> traffic)
    : conn_(std::move(conn)),
      ctx_(std::move(ctx)),
      stop_(std::move(stop)),
      forward_(std::move(forward)),
      traffic_(std::move(traffic)) {
  traffic_->connectionOpened();
}

tunnelConn::~tunnelConn() { close(); }

asio::awaitable<async::IoResult> tunnelConn::read_some(asio::mutable_buffer buffer) {
  if (ctx_->done()) co_return async::IoResult{asio::error::operation_aborted, 0};
  auto r = co_await conn_->read_some(buffer);
  traffic_->bytesToVisitor.fetch_add(r.bytes, std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<async::IoResult> tunnelConn::write(std::span<const asio::const_buffer> buffers) {
  if (ctx_->done()) co_return async::IoResult{asio::error::operation_aborted, 0};
  auto r = co_await conn_->write(buffers);
  traffic_->bytesToService.fetch_add(r.bytes, std::memory_order_relaxed);
  co_return r;
}

void tunnelConn::close() {
  if (closed_.exchange(true)) return;
  traffic_->connectionClosed();
  (void)stop_();
  // Closing on the stream's own executor keeps the close in order with the stream's other operations.
  asio::dispatch(conn_->get_executor(), [c = conn_] { c->close(); });
}

PfConnOpener openPfConn = [](const ssh2::PortForward& pf)
    -> asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> {
  auto conn = co_await pf.GetConn();
  if (!conn) co_return conn.error();
  co_return std::unique_ptr<async::Stream>(std::move(*conn));
};

std::function<ssh2::ProxyConfig(const async::Context*)> forwardProxyConfig = ssh2::ProxyConfigFromContext;

RemoteRouteFinder remoteRouteFor;

namespace {

asio::awaitable<base::Result<std::unique_ptr<tunnelConn>>> dialForward(std::shared_ptr<ssh2::PortForward> pf) {
  auto opened = co_await openPfConn(*pf);
  if (!opened) co_return opened.error();
  std::shared_ptr<async::Stream> inner(std::move(*opened));
  // A forward that ends takes its channels with it, idle or busy.
  async::Stop stop = pf->Ctx->after_func([weak = std::weak_ptr<async::Stream>(inner)] {
    if (auto s = weak.lock()) asio::dispatch(s->get_executor(), [s] { s->close(); });
  });
  co_return std::make_unique<tunnelConn>(std::move(inner), pf->Ctx, std::move(stop), pf, pf->Traffic);
}

// A fully qualified name with its one trailing dot ("name.domain.") names the same host.
std::string routingKey(std::string_view hostport) {
  std::string key = ssh2::lowerUnicode(util::StripPort(hostport));
  if (key.size() > 1 && key.back() == '.' && key[key.size() - 2] != '.') key.pop_back();
  return key;
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<tunnelConn>>> dialPf(const ForwardTable& routes, std::string network,
                                                                  std::string address) {
  (void)network;  // always a stream over a channel
  const std::string key = routingKey(address);
  auto pf = routes.Get(key);
  if (!pf) co_return base::Error("No tunnel for " + key);
  co_return co_await dialForward(std::move(pf));
}

// --------------------------------------------------------------------------------------------------
// Transport

// A keep-alive connection to a forward's local service with its read buffer, which outlives a single
// exchange (bytes of a response may arrive while the connection is idle).
struct BackendConn {
  // `key`: what the connection serves (its forward, or the route to another node), for identity only;
  // the stream tells whether that is still live (Stale).
  BackendConn(std::unique_ptr<backendStream> s, const void* key, bool toNode)
      : stream(std::move(s)), forwardKey(key), toNode(toNode), idleTimer(stream->get_executor()) {}

  void close() { stream->close(); }

  std::shared_ptr<backendStream> stream;
  beast::flat_buffer buffer = newReadBuffer();
  const void* const forwardKey;
  const bool toNode;  // a connection to another node rather than a channel of a forward

  // The read issued when the connection went idle; its result belongs to whoever takes the connection.
  bool idleReadPending = false;
  async::Completion idleReadDone;
  error_code idleReadError;

  // Guarded by the pool's mutex.
  bool idle = false;
  std::uint64_t idleGeneration = 0;
  std::list<std::shared_ptr<BackendConn>>::iterator lruPos;
  asio::steady_timer idleTimer;
};

struct Transport::Pool {
  explicit Pool(TransportLimits l) : limits(l) {}

  // With mu held.
  void removeIdleLocked(const std::shared_ptr<BackendConn>& c) {
    lru.erase(c->lruPos);
    auto it = byForward.find(c->forwardKey);
    if (it != byForward.end()) {
      auto& conns = it->second;
      for (auto pos = conns.begin(); pos != conns.end(); ++pos) {
        if (*pos == c) {
          conns.erase(pos);
          break;
        }
      }
      if (conns.empty()) byForward.erase(it);
    }
    c->idle = false;
    ++c->idleGeneration;
    c->idleTimer.cancel();
  }

  // Removes the connection if it is still idle in the pool since `generation` (any generation when 0).
  bool removeIfIdle(const std::shared_ptr<BackendConn>& c, std::uint64_t generation = 0) {
    std::lock_guard lock(mu);
    if (!c->idle || (generation != 0 && c->idleGeneration != generation)) return false;
    removeIdleLocked(c);
    return true;
  }

  // An idle connection kept under the key, still usable; null when there is none (those found unusable
  // are closed on the way).
  std::shared_ptr<BackendConn> takeIdle(const void* key) {
    std::shared_ptr<BackendConn> found;
    std::vector<std::shared_ptr<BackendConn>> dead;
    {
      std::lock_guard lock(mu);
      for (;;) {
        auto it = byForward.find(key);
        if (it == byForward.end()) break;
        auto c = it->second.back();  // the most recently used: the least likely to have been closed
        removeIdleLocked(c);
        if (c->idleReadDone.fired() || c->stream->Stale()) {
          dead.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
    }
    for (auto& c : dead) c->close();
    return found;
  }

  const TransportLimits limits;
  mutable std::mutex mu;
  std::list<std::shared_ptr<BackendConn>> lru;  // oldest first, every forward
  std::unordered_map<const void*, std::deque<std::shared_ptr<BackendConn>>> byForward;
};

namespace {

void closeAll(std::vector<std::shared_ptr<BackendConn>>& conns) {
  for (auto& c : conns) c->close();
  conns.clear();
}

// Waits on an idle connection for what comes first: the next response (kept for its taker), or the end
// of the connection, which removes it from the pool at once.
asio::awaitable<void> idleRead(std::shared_ptr<BackendConn> c, std::weak_ptr<Transport::Pool> weakPool) {
  auto r = co_await c->stream->read_some(c->buffer.prepare(kIdleReadSize));
  c->buffer.commit(r.bytes);
  c->idleReadError = r.bytes > 0 ? error_code{} : (r.ec ? r.ec : error_code(asio::error::eof));
  bool removed = false;
  if (auto pool = weakPool.lock()) removed = pool->removeIfIdle(c);
  c->idleReadDone.fire();
  if (removed) c->close();
}

}  // namespace

Transport::Transport(TransportLimits limits) : pool_(std::make_shared<Pool>(limits)) {}

Transport::~Transport() {
  std::vector<std::shared_ptr<BackendConn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    while (!pool_->lru.empty()) {
      auto c = pool_->lru.front();
      pool_->removeIdleLocked(c);
      idle.push_back(std::move(c));
    }
  }
  closeAll(idle);
}

void Transport::CloseIdle(const void* key) {
  std::vector<std::shared_ptr<BackendConn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    auto it = pool_->byForward.find(key);
    if (it == pool_->byForward.end()) return;
    idle.assign(it->second.begin(), it->second.end());
    for (const auto& c : idle) pool_->removeIdleLocked(c);
  }
  closeAll(idle);
}

std::size_t Transport::IdleCount() const {
  std::lock_guard lock(pool_->mu);
  return pool_->lru.size();
}

// A kept connection's forward is the one asked for while it is not stale: the pool is keyed by the
// forward's address, and the caller holds that forward alive.
asio::awaitable<base::Result<Transport::Lease>> Transport::Get(std::shared_ptr<ssh2::PortForward> pf) {
  if (auto found = pool_->takeIdle(pf.get())) co_return Lease{std::move(found), true};
  const void* key = pf.get();
  auto dialed = co_await dialForward(std::move(pf));
  if (!dialed) co_return dialed.error();
  co_return Lease{std::make_shared<BackendConn>(std::move(*dialed), key, false), false};
}

asio::awaitable<base::Result<Transport::Lease>> Transport::Get(std::shared_ptr<RemoteRoute> route) {
  if (auto found = pool_->takeIdle(route.get())) co_return Lease{std::move(found), true};
  auto dialed = co_await route->Dial();
  if (!dialed) co_return dialed.error();
  co_return Lease{std::make_shared<BackendConn>(std::move(*dialed), route.get(), true), false};
}

void Transport::Put(std::shared_ptr<BackendConn> c) {
  if (c->buffer.size() != 0 || c->stream->Stale()) {
    c->close();
    return;
  }
  c->buffer.clear();
  c->buffer.shrink_to_fit();  // idle connections hold only what their idle read needs
  std::vector<std::shared_ptr<BackendConn>> toClose;
  bool pooled = false;
  {
    std::lock_guard lock(pool_->mu);
    auto& conns = pool_->byForward[c->forwardKey];
    const std::size_t perKey = c->toNode ? pool_->limits.maxIdleConnsPerNode : pool_->limits.maxIdleConnsPerHost;
    if (conns.size() >= perKey || pool_->limits.maxIdleConns == 0) {
      if (conns.empty()) pool_->byForward.erase(c->forwardKey);
      toClose.push_back(c);
    } else {
      if (pool_->lru.size() >= pool_->limits.maxIdleConns) {
        auto oldest = pool_->lru.front();
        pool_->removeIdleLocked(oldest);
        toClose.push_back(std::move(oldest));
      }
      c->idleReadPending = true;
      c->idleReadDone = async::Completion();
      c->idle = true;
      const std::uint64_t generation = ++c->idleGeneration;
      pool_->byForward[c->forwardKey].push_back(c);
      c->lruPos = pool_->lru.insert(pool_->lru.end(), c);
      c->idleTimer.expires_after(c->toNode ? pool_->limits.idleNodeConnTimeout : pool_->limits.idleConnTimeout);
      c->idleTimer.async_wait([weakPool = std::weak_ptr<Pool>(pool_), weak = std::weak_ptr<BackendConn>(c),
                               generation](const error_code& ec) {
        if (ec) return;
        auto pool = weakPool.lock();
        auto conn = weak.lock();
        if (pool && conn && pool->removeIfIdle(conn, generation)) conn->close();
      });
      pooled = true;
    }
  }
  closeAll(toClose);
  if (pooled) {
    auto ex = c->stream->get_executor();
    async::spawn(ex, idleRead(std::move(c), pool_), "idleRead");
  }
}

// --------------------------------------------------------------------------------------------------
// Header rules

namespace {

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

// Methods a client may send twice without harm: only these are retried on a fresh connection when a kept
// connection turns out to have been closed before it could answer.
bool replayable(const bhttp::request_header<>& h) {
  switch (h.method()) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
      return true;
    default:
      return h.find("Idempotency-Key") != h.end() || h.find("X-Idempotency-Key") != h.end();
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// The same URL with the scheme https and the visitor's Host (port included).
// httpsPort: null keeps the Host as it came; otherwise the name without its port, then ":" and this port
// unless it is empty.
asio::awaitable<void> redirectToHTTPS(ResponseWriter& w, IncomingRequest& r, std::string_view host,
                                      const std::string* httpsPort) {
  std::string authority(host);
  if (httpsPort) {
    authority = util::StripPort(host);
    if (authority.find(':') != std::string::npos) authority = "[" + authority + "]";
    if (!httpsPort->empty()) authority += ":" + *httpsPort;
  }
  const std::string url = "https://" + authority + std::string(r.Header().target());
  w.Header().set(bhttp::field::location, url);
  const auto method = r.Header().method();
  std::string body;
  if (method == bhttp::verb::get || method == bhttp::verb::head) {
    w.Header().set(bhttp::field::content_type, "text/html; charset=utf-8");
    if (method == bhttp::verb::get) body = "<a href=\"" + htmlEscape(url) + "\">Temporary Redirect</a>.\n\n";
  }
  w.Header().result(bhttp::status::temporary_redirect);
  co_await w.WriteWhole(body);
}

}  // namespace

void modifyResponse(bhttp::fields& header, const requestScope& scope) {
  if (!scope.publicResponse) return;
  // Every "X-Zelvio-" field (the internal ones among them) and "Zelvio-Agent-IP", in one pass.
  for (auto it = header.begin(); it != header.end();) {
    const std::string_view name = it->name_string();
    const bool internal = startsWithIgnoreCase(name, "x-zelvio-") || beast::iequals(name, "Zelvio-Agent-IP");
    it = internal ? header.erase(it) : std::next(it);
  }
}

namespace {

// A request whose framing the edge could not parse: refused, and the visitor's connection ends with it.
asio::awaitable<void> badRequest(ResponseWriter& w) {
  w.Header() = bhttp::response_header<>();
  w.Header().result(bhttp::status::bad_request);
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.CloseAfter();
  co_await w.WriteWhole("400 Bad Request");
}

}  // namespace

namespace {

// A refusal the owner's access rules call for: the status and an empty body.
asio::awaitable<void> refuse(ResponseWriter& w, bhttp::status status) {
  w.Header().result(status);
  co_await w.WriteWhole({});
}

}  // namespace

asio::awaitable<void> proxyErrorHandler(ResponseWriter& w) {
  w.Header() = bhttp::response_header<>();
  w.Header().result(bhttp::status::bad_gateway);
  co_await w.WriteWhole({});
}

// --------------------------------------------------------------------------------------------------
// ReverseProxy

namespace {


// The request body's copy from the visitor to the backend, which runs beside the response: a service may
// answer (or stream) before it has read the whole upload.
struct BodyCopy {
  asio::cancellation_signal cancel;
  async::Completion done;
  bool stop = false;      // set before cancel: the copy starts nothing new once asked to stop
  bool finished = false;  // the whole body reached the backend
  error_code readError;   // why the visitor's body could not be read to its end
};

bool isFramingError(const error_code& ec) {
  return ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
         ec != bhttp::error::partial_message;
}

asio::awaitable<void> copyRequestBody(IncomingRequest& in, async::Stream& backend, MessageWriter& mw,
                                      std::shared_ptr<BodyCopy> state) {
  try {
    for (;;) {
      asio::const_buffer piece;
      if (state->stop) co_return;
      const error_code readError = co_await in.ReadBody(piece);
      if (state->stop) co_return;
      if (readError) {
        // The request can never be completed: the backend connection is out of step for good, and the
        // exchange waiting on its response must not wait for an answer to half a request.
        state->readError = readError;
        backend.close();
        co_return;
      }
      if (piece.size() == 0) {
        if (!co_await mw.Finish(backend)) state->finished = true;
        co_return;
      }
      if (co_await mw.WritePiece(backend, piece)) co_return;
    }
  } catch (const std::exception&) {
    // Cancelled while starting an operation: the copy just ends unfinished.
  }
}

// Starts the body copy beside the caller, on the caller's executor.
asio::awaitable<std::shared_ptr<BodyCopy>> startBodyCopy(IncomingRequest& in, async::Stream& backend,
                                                         MessageWriter& mw) {
  auto state = std::make_shared<BodyCopy>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, copyRequestBody(in, backend, mw, state),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) { state->done.fire(); }));
  co_return state;
}

// Stops the body copy (if it still runs) and waits for it: it refers to the caller's request and
// writer. Returns whether the whole body went out.
asio::awaitable<bool> stopBodyCopy(const std::shared_ptr<BodyCopy>& copy, bool wait) {
  if (!copy) co_return true;
  if (!copy->done.fired() && !wait) {
    copy->stop = true;
    copy->cancel.emit(asio::cancellation_type::terminal);
  }
  co_await copy->done.async_wait(async::use_tuple);
  co_return copy->finished;
}

// The response header, after any interim (1xx) responses, which the visitor does not get: the server has
// answered its "Expect: 100-continue" itself.
asio::awaitable<error_code> readResponseHeader(BackendConn& c, std::optional<PieceParser<false>>& parser,
                                               bool headRequest) {
  if (c.idleReadPending) {
    co_await c.idleReadDone.async_wait(async::use_tuple);
    c.idleReadPending = false;
    if (c.idleReadError) co_return c.idleReadError;
  }
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);
    if (headRequest) parser->skip(true);
    if (error_code ec = co_await readHeader(*c.stream, c.buffer, *parser)) co_return ec;
    // A response framed by codings other than a single "chunked" cannot be relayed as it was meant.
    if (transferCoding(parser->get()) == TransferCoding::kOther) co_return bhttp::error::bad_transfer_encoding;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return error_code{};
  }
}

// Copies one direction of an upgraded connection until it ends, then ends both: the conversation is over
// when either side is done.
asio::awaitable<void> pump(async::Stream& from, async::Stream& to, asio::const_buffer pending) {
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  // (No co_await inside && or ||: GCC 12 miscompiles it.)
  bool ok = true;
  if (pending.size() > 0) ok = !(co_await to.write_one(pending)).ec;
  while (ok) {
    auto r = co_await from.read_some(asio::buffer(buf.get(), kCopyBufferSize));
    if (r.bytes > 0) {
      auto w = co_await to.write_one(asio::buffer(buf.get(), r.bytes));
      if (w.ec) break;
    }
    if (r.ec) break;
  }
  from.close();
  to.close();
}

// A connection for the request: to the other node that holds its host, or through its forward.
asio::awaitable<base::Result<Transport::Lease>> leaseFor(Transport& transport, const requestScope& scope) {
  if (scope.remote) co_return co_await transport.Get(scope.remote);
  co_return co_await transport.Get(scope.forward);
}

// A relay to another node that failed before a response began: that node's route hears of it (a line
// and a count), the visitor gets the usual 502.
void reportRemoteFailure(const requestScope& scope, const bhttp::request_header<>& in, const base::Error& err) {
  if (scope.remote) scope.remote->Failed(in[bhttp::field::host], err);
}

asio::awaitable<void> relayUpgraded(async::Stream& visitor, asio::const_buffer visitorPending, async::Stream& backend,
                                    asio::const_buffer backendPending) {
  using namespace asio::experimental::awaitable_operators;
  // The websocket copier gauges are documented to read 0: upgraded connections are not counted there.
  co_await (pump(visitor, backend, visitorPending) && pump(backend, visitor, backendPending));
}

}  // namespace

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, IncomingRequest& in, const requestScope& scope) {
  auto& ih = in.Header();
  // What the rewrite below changes is read first.
  const std::string upgrade = forwardedUpgrade(ih);
  const bool headRequest = ih.method() == bhttp::verb::head;
  const bool retryable = !in.HasBody() && replayable(ih);

  // The outbound request is the inbound one rewritten in place (nothing reads the visitor's own fields
  // after this), without what belongs to the visitor's connection.
  OutboundFraming framing;
  if (in.HasBody() && in.Chunked()) {
    framing.chunked = true;
  } else {
    // A "Content-Length: 0" travels as it came.
    if (const auto length = in.ContentLength()) framing.length = *length;
  }
  rewriteOutboundRequest(ih, in.RemoteAddr(), in.TLS(), framing, scope.metadata ? &scope.metadata->Proxy : nullptr);
  if (scope.remote) scope.remote->Annotate(in, ih);

  // What of the body came with the header is checked before the backend sees anything: a request whose
  // framing breaks there gets its 400 without reaching the local service.
  std::vector<asio::const_buffer> early;
  if (in.HasBody()) {
    if (in.TakeBuffered(early, kMaxEarlyPieces)) {
      co_await badRequest(w);
      co_return;
    }
  }

  if (!scope.forward && !scope.remote) {  // no tunnel for the host
    co_await proxyErrorHandler(w);
    co_return;
  }

  std::shared_ptr<BackendConn> conn;
  MessageWriter mw;
  std::optional<PieceParser<false>> parser;
  std::shared_ptr<BodyCopy> body;
  bool bodySent = !in.HasBody();  // when no copy runs: whether the whole body went out
  for (int attempt = 0;; ++attempt) {
    auto lease = co_await leaseFor(*transport_, scope);
    if (!lease) {
      reportRemoteFailure(scope, ih, lease.error());
      co_await proxyErrorHandler(w);
      co_return;
    }
    conn = std::move(lease->conn);
    // A visitor the server gives up on takes its backend request down with it.
    w.OnTimeout([stream = conn->stream] { stream->close(); });
    mw.Start(ih, framing.chunked);
    error_code ec = co_await mw.WriteHeader(*conn->stream);
    if (!ec && in.HasBody()) {
      ec = co_await in.Continue();
      for (std::size_t i = 0; !ec && i < early.size(); ++i) ec = co_await mw.WritePiece(*conn->stream, early[i]);
      if (!ec && in.BodyDone()) {
        ec = co_await mw.Finish(*conn->stream);
        bodySent = !ec;
      } else if (!ec) {
        body = co_await startBodyCopy(in, *conn->stream, mw);
      }
    }
    if (!ec) ec = co_await readResponseHeader(*conn, parser, headRequest);
    if (!ec) break;
    conn->close();
    // A kept connection that the service closed just before this request: nothing reached the service,
    // so a request that may be sent twice gets one fresh connection.
    const bool nothingBack = !parser || !parser->got_some();
    if (lease->reused && retryable && nothingBack && attempt == 0) {
      parser.reset();
      continue;
    }
    co_await stopBodyCopy(body, false);
    if (body && isFramingError(body->readError)) {
      co_await badRequest(w);
    } else {
      reportRemoteFailure(scope, ih, base::Error::from_code(ec));
      co_await proxyErrorHandler(w);
    }
    co_return;
  }

  auto& res = parser->get();
  if (res.result() == bhttp::status::switching_protocols) {
    const bool sent = co_await stopBodyCopy(body, true);
    if (upgrade.empty() || !beast::iequals(upgrade, res[bhttp::field::upgrade]) || !sent) {
      conn->close();
      co_await proxyErrorHandler(w);
      co_return;
    }
    modifyResponse(res, scope);
    w.Header() = res.base();
    if (co_await w.WriteHeader()) {
      conn->close();
      co_return;
    }
    auto hijacked = w.Hijack();
    co_await relayUpgraded(hijacked.stream, hijacked.pending, *conn->stream, conn->buffer.data());
    conn->close();
    co_return;
  }

  modifyResponse(res, scope);
  auto& header = w.Header();
  // The visitor's framing is the edge's: the length the response declared (as one value), otherwise the
  // writer chunks the body. What belongs to the service's connection stays behind.
  if (header.begin() == header.end()) {
    // The writer holds nothing of its own: the service's header becomes the visitor's without a copy of
    // each field. (The parser keeps what it needs of it, framing and keep-alive, in its own state.)
    header = std::move(res.base());
    header.reason({});  // the status's own reason, as for every response the edge writes
    removeHopByHopHeaders(header);
    header.erase(bhttp::field::content_length);
  } else {
    header.result(res.result_int());
    header.erase(bhttp::field::content_length);
    const HopByHopFields hop(res);
    for (const auto& f : res) {
      if (!hop.contains(f) && f.name() != bhttp::field::content_length) header.insert(f.name(), f.name_string(), f.value());
    }
  }
  if (const auto length = parser->content_length()) {
    header.insert(bhttp::field::content_length, std::to_string(*length));
  }
  // The header waits for the body's first piece only when that piece is already here (it came with the
  // header and the length is known): the two leave in one write. A streamed body's header never waits for
  // the service.
  const bool firstPieceHere = parser->content_length().has_value() && conn->buffer.size() > 0;
  bool clean = true;
  if (!firstPieceHere) clean = !co_await w.WriteHeader();
  while (clean) {
    asio::const_buffer piece;
    const error_code readError = co_await readPiece(*conn->stream, conn->buffer, *parser, piece);
    if (readError) {
      // The service broke off: the visitor must not take the part for the whole.
      w.Abort();
      clean = false;
      break;
    }
    if (piece.size() == 0) break;
    const error_code writeError = co_await w.Write(piece);
    if (writeError) clean = false;
  }
  if (clean) clean = !co_await w.Finish();
  const bool sent = body ? co_await stopBodyCopy(body, false) : bodySent;
  if (body && isFramingError(body->readError)) {
    // The response may have been whole, but the visitor's stream is not: it ends here.
    w.Abort();
  }
  // Only a connection whose request went out whole and whose response ended where its framing said goes
  // back to the pool; anything the service sent beyond that (Put checks) means it read something else.
  if (clean && sent && parser->keep_alive()) {
    transport_->Put(std::move(conn));
  } else {
    conn->close();
  }
}

// --------------------------------------------------------------------------------------------------
// HTTPProxy and the public front handler

void HTTPProxy::SetHTTPSListenAddr(const std::string& addr) {
  const auto colon = addr.rfind(':');
  std::string port = colon == std::string::npos ? std::string() : addr.substr(colon + 1);
  if (port == "443") port.clear();
  httpsPort_.store(std::make_shared<const std::string>(std::move(port)));
}

ForwardTable& HTTPProxy::routes() const { return *routes_; }

asio::awaitable<void> HTTPProxy::ServeHTTP(ResponseWriter& w, IncomingRequest& r, bool handedOver) {
  requestScope scope;
  scope.publicResponse = Public;
  auto& h = r.Header();
  std::string scheme(h["X-Forwarded-Proto"]);
  if (scheme.empty()) scheme = r.TLS() ? "https" : "http";
  h.set("X-Forwarded-Proto", scheme);
  const std::string host(h[bhttp::field::host]);
  if (logging::enabled(static_cast<int>(logging::Level::Debug))) {
    logging::debug("HTTP request", {{"method", h.method_string()},
                                    {"ip", common::util::ReadUserIP(h, r.RemoteAddr())},
                                    {"host", host},
                                    {"url", scheme + "://" + host + std::string(h.target())}});
  }
  std::shared_ptr<RequestLog> requestLog;
  const std::string key = routingKey(host);
  if (auto pf = routes().Get(key)) {
    // A visitor ahead of the connection's session command waits for its options: access rules hold from
    // the first request.
    if (!ssh2::proxyOptionsSettled(pf->Ctx.get())) co_await ssh2::awaitProxyOptions(pf->Ctx);
    scope.metadata = tunnelMetadata{forwardProxyConfig(pf->Ctx.get())};
    const ssh2::ProxyConfig& options = scope.metadata->Proxy;
    if (options.LogRequests) requestLog = requestLogFromContext(pf->Ctx.get());
    scope.forward = std::move(pf);
    if (requestLog) {
      const auto started = std::chrono::steady_clock::now();
      const auto at = std::chrono::system_clock::now();
      const std::string method(h.method_string());
      const std::string path(h.target());
      co_await serveForward(w, r, scope, scheme, host);
      const auto executor = co_await asio::this_coro::executor;
      requestLog->Write(executor, httpRequestLogLine(at, r.RemoteAddr(), method, path, w.Header().result_int(),
                                                     std::chrono::steady_clock::now() - started, w.BodyBytes()));
      co_return;
    }
    co_await serveForward(w, r, scope, scheme, host);
    co_return;
  }
  // Another node's host: that node serves it, with its forward's options, logs and access rules.
  if (!handedOver && remoteRouteFor) {
    if (auto holder = routes().RemoteHolderOf(key)) scope.remote = remoteRouteFor(*holder);
  }
  // Without a forward the request still goes to the proxy, which answers 502.
  co_await proxy_.ServeHTTP(w, r, scope);
}

asio::awaitable<void> HTTPProxy::serveForward(ResponseWriter& w, IncomingRequest& r, const requestScope& scope,
                                              const std::string& scheme, const std::string& host) {
  const ssh2::ProxyConfig& options = scope.metadata->Proxy;
  if (!options.AllowsVisitor(r.RemoteAddr())) {
    co_await refuse(w, bhttp::status::forbidden);
    co_return;
  }
  if (options.HTTPSOnly && scheme != "https") {
    const auto httpsPort = httpsPort_.load();
    co_await redirectToHTTPS(w, r, host, httpsPort.get());
    co_return;
  }
  if (options.BasicAuth) {
    auto& h = r.Header();
    // One Authorization field, with the owner's credentials; the local service never sees them.
    const auto count = h.count(bhttp::field::authorization);
    if (count != 1 || !options.BasicAuthMatches(h[bhttp::field::authorization])) {
      w.Header().set(bhttp::field::www_authenticate, "Basic realm=\"sshtunnel\"");
      co_await refuse(w, bhttp::status::unauthorized);
      co_return;
    }
    h.erase(bhttp::field::authorization);
  }
  co_await proxy_.ServeHTTP(w, r, scope);
}

namespace {

asio::awaitable<void> servePublic(std::shared_ptr<HTTPProxy> proxy, ResponseWriter& w, IncomingRequest& r) {
  co_await servePublicRequest(*proxy, w, r, false);
}

}  // namespace

asio::awaitable<void> servePublicRequest(HTTPProxy& proxy, ResponseWriter& w, IncomingRequest& r, bool handedOver) {
  auto& h = r.Header();
  common::abusemeta::StripInternalHeaders(h);
  common::util::StripClientForwardingHeaders(h);
  // None of these four is left after the strip above: each is added once.
  if (const std::string ip = util::StripPort(r.RemoteAddr()); !ip.empty()) {
    h.insert("X-Forwarded-For", ip);
    h.insert("X-Real-Ip", ip);
  }
  h.insert("X-Forwarded-Proto", r.TLS() ? "https" : "http");
  h.insert("X-Forwarded-Host", h[bhttp::field::host]);
  co_await proxy.ServeHTTP(w, r, handedOver);
}

EdgeHandler standalonePublicHandler(std::shared_ptr<HTTPProxy> proxy) {
  return [proxy = std::move(proxy)](ResponseWriter& w, IncomingRequest& r) { return servePublic(proxy, w, r); };
}

}  // namespace sshtunnel::http
