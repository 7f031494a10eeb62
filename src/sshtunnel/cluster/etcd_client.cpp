/*
 * Turns typed key, lease and watch calls into JSON POSTs to an etcd gateway and turns the answers
 * back into plain structs. The unary methods build a body and go through Call, which walks the
 * endpoints and lets exchange run one request on one connection; the small helpers at the top read
 * the answer leniently, taking a missing field as zero or empty. Connections that end a request in
 * a reusable state go through keep into a mutex-guarded list, and takeKept hands them to a later
 * exchange. Watch stands apart: it opens its own connection, stays on one endpoint and parses an
 * unending answer message by message. The index of the endpoint that last answered is shared by
 * both paths.
 */
#include "sshtunnel/cluster/etcd_client.h"

#include "async/task.h"
#include "ssh/base64.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include <poll.h>
#include <unistd.h>

#include <charconv>

namespace sshtunnel::cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// A gateway answer larger than this is refused; ranges of this system's prefix stay far below it.
constexpr std::size_t kMaxResponseBody = 64 * 1024 * 1024;
// One watch message (a batch of events) at most this large.
constexpr std::size_t kMaxWatchMessage = 16 * 1024 * 1024;
// Idle kept connections: at most this many per endpoint, none older than this.
constexpr std::size_t kMaxKeptPerEndpoint = 4;
constexpr auto kMaxKeptIdle = std::chrono::seconds(30);

// Whether an idle socket is still open: nothing may be readable on it (an end, a reset, or bytes nobody
// asked for all make it unusable).
bool stillOpen(int fd) {
  // A zero timeout makes this a pure check that does not block. Poll returns 0 when nothing is
  // pending; 1 (readable, hung up or in error) and -1 (the poll itself failed) both count as not
  // open.
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) == 0;
}

std::string b64(std::string_view raw) { return ssh::base64_encode(raw); }

// An absent field, a field that is not a string and text that is not valid base64 all come back as
// an empty string, so a caller cannot tell them from a value that is really empty.
std::string unb64(const json::value* v) {
  if (!v || !v->is_string()) return {};
  auto decoded = ssh::base64_decode(std::string_view(v->as_string()));
  return decoded ? std::move(*decoded) : std::string();
}

// The gateway writes 64-bit numbers as strings; a field left out is zero.
std::int64_t number(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (!v->is_string()) return 0;
  std::string_view s = v->as_string();
  std::int64_t out = 0;
  // The result code is not looked at: text without leading digits, or a number too large for 64
  // bits, leaves `out` at 0, the same as a missing field.
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

// Null covers a missing field as well as one of another type, so callers need a single check
// before they go a level deeper.
const json::object* object(const json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const json::value* f = v.as_object().if_contains(name);
  return f && f->is_object() ? &f->as_object() : nullptr;
}

const json::object* object(const json::object& o, std::string_view name) {
  const json::value* f = o.if_contains(name);
  return f && f->is_object() ? &f->as_object() : nullptr;
}

KeyValue keyValue(const json::object& o) {
  return KeyValue{.key = unb64(o.if_contains("key")),
                  .value = unb64(o.if_contains("value")),
                  .createRevision = number(o, "create_revision"),
                  .modRevision = number(o, "mod_revision"),
                  .lease = number(o, "lease")};
}

// An answer for a range without keys carries no "kvs" field, so its absence means an empty result
// and not an error.
std::vector<KeyValue> keyValues(const json::object& o) {
  std::vector<KeyValue> out;
  const json::value* kvs = o.if_contains("kvs");
  if (!kvs || !kvs->is_array()) return out;
  for (const auto& kv : kvs->as_array()) {
    if (kv.is_object()) out.push_back(keyValue(kv.as_object()));
  }
  return out;
}

// 0 when the answer has no header; etcd's own revisions start above that, so 0 can stand for
// "unknown".
std::int64_t headerRevision(const json::value& answer) {
  const json::object* header = object(answer, "header");
  return header ? number(*header, "revision") : 0;
}

// The gateway's error: {"error": "...", "message": "...", "code": N}.
std::string gatewayError(std::string_view body) {
  // Parsing with an error code keeps a body that is not JSON, such as a proxy's HTML page, from
  // throwing; it falls through to the raw text below.
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    for (auto name : {"message", "error"}) {
      if (const auto* m = v.as_object().if_contains(name); m && m->is_string()) return std::string(m->as_string());
    }
  }
  // Cut to 200 bytes so that a large body does not end up whole in an error message. A JSON string
  // also lands here, since it is not an object, and is returned with its quotes.
  return std::string(body.substr(0, 200));
}

bhttp::request<bhttp::string_body> gatewayRequest(const EtcdEndpoint& ep, std::string_view path, std::string body) {
  // 11 is Beast's notation for HTTP/1.1, where a connection persists unless one side says
  // otherwise; the reuse in exchange depends on that.
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
  req.set(bhttp::field::host, ep.text());
  req.set(bhttp::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  return req;
}

// Opens a connection to `ep` under the stream's current deadline.
asio::awaitable<boost::system::error_code> connect(beast::tcp_stream& stream, const EtcdEndpoint& ep) {
  tcp::resolver resolver(stream.get_executor());
  auto [rerr, results] = co_await resolver.async_resolve(ep.host, ep.port, async::use_tuple);
  if (rerr) co_return rerr;
  auto [cerr, where] = co_await stream.async_connect(results, async::use_tuple);
  co_return cerr;
}

}  // namespace

base::Result<std::vector<EtcdEndpoint>> ParseEtcdEndpoints(std::string_view text) {
  std::vector<EtcdEndpoint> out;
  while (!text.empty()) {
    // Each round cuts one item off the front. Without a further comma `substr(0, npos)` takes the
    // whole rest and `text` becomes empty, which ends the loop.
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Empty items are skipped and not refused: "a:2379,,b:2379," gives two endpoints.
    if (item.empty()) continue;
    const std::string whole(item);
    if (item.starts_with("https://")) return base::Error("etcd endpoint " + whole + ": TLS is not supported, use http://");
    if (item.starts_with("http://")) item.remove_prefix(7);
    if (item.ends_with("/")) item.remove_suffix(1);
    // Searching from the right keeps the colons of an IPv6 host together: "[::1]:2379" splits into
    // "[::1]" and "2379", and the brackets are then taken off to leave "::1" for the resolver.
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size() ||
        item.find('/') != std::string_view::npos) {
      return base::Error("etcd endpoint " + whole + ": want http://HOST:PORT");
    }
    std::string_view host = item.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string_view port = item.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so comparing `end` with the end
    // of the text is what refuses "2379x". Zero and values above 65535 are refused as well; the
    // port is then stored as text, as the resolver takes it.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return base::Error("etcd endpoint " + whole + ": bad port");
    }
    out.push_back(EtcdEndpoint{std::string(host), std::string(port)});
  }
  // Reached for an empty text and for one of only commas and spaces.
  if (out.empty()) return base::Error("no etcd endpoint given");
  return out;
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // The byte is compared as unsigned because plain char may be signed: 0xff would then read as
    // -1, pass the test and wrap to 0. With the cast "ab" becomes "ac", while "a\xff" loses its
    // last byte and becomes "b".
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

EtcdClient::EtcdClient(Options options) : options_(std::move(options)) {}

EtcdClient::~EtcdClient() {
  // The kept sockets are bare descriptors with no owning object, so they would leak if they were
  // not closed here.
  for (const auto& k : kept_) ::close(k.fd);
}

std::optional<EtcdClient::Kept> EtcdClient::takeKept(std::size_t endpoint) {
  const auto now = std::chrono::steady_clock::now();
  // Descriptors to be closed are collected first, which keeps the close calls out of the locked
  // section.
  std::vector<int> dead;
  std::optional<Kept> found;
  {
    std::lock_guard lock(keptMu_);
    for (auto it = kept_.end(); it != kept_.begin();) {
      --it;  // the most recently kept first
      if (it->endpoint != endpoint) continue;
      const Kept k = *it;
      // erase returns the position after the removed element, and the decrement at the top of the
      // loop then moves to the one before it. With [A, B, C] and C closed by its peer, the next
      // one looked at is B. The entry leaves the list either way, so no two calls can get the same
      // descriptor.
      it = kept_.erase(it);
      if (now - k.since > kMaxKeptIdle || !stillOpen(k.fd)) {
        dead.push_back(k.fd);
        continue;
      }
      found = k;
      break;
    }
  }
  for (int fd : dead) ::close(fd);
  return found;
}

// Takes over the descriptor: it is either stored in the list or closed. The limit counts
// connections of the same endpoint, so with four kept for endpoint 0, a fifth for it is closed
// while one for endpoint 1 is still stored.
void EtcdClient::keep(Kept k) {
  {
    std::lock_guard lock(keptMu_);
    std::size_t same = 0;
    for (const auto& other : kept_) same += other.endpoint == k.endpoint;
    if (same < kMaxKeptPerEndpoint) {
      kept_.push_back(k);
      return;
    }
  }
  ::close(k.fd);
}

struct EtcdClient::Exchange {
  // When true, `answer` holds the error that Call remembers while it goes on. When false, `answer`
  // is final, be it a value or an error.
  bool transportFailed = false;  // try the next endpoint
  base::Result<json::value> answer;
};

asio::awaitable<EtcdClient::Exchange> EtcdClient::exchange(std::size_t at, std::string_view path,
                                                           const std::string& body) {
  const EtcdEndpoint& ep = options_.endpoints[at];
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // Set once and not renewed between connect, write and read, so a slow step leaves less time for
  // the following ones. Each endpoint that Call tries gets a new deadline, because each runs its
  // own exchange.
  stream.expires_after(options_.timeout);
  auto req = gatewayRequest(ep, path, body);
  // A kept connection first; one found closed before the request went out gives way to a new one.
  bool sent = false;
  // The first round may take a kept connection; the second runs only after a write on a kept one
  // failed and always connects anew. A failure on a new connection returns at once, so past the
  // loop the request has been written.
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      if (auto kept = takeKept(at)) {
        boost::system::error_code aerr;
        // A bare descriptor does not tell asio its address family, hence the flag stored with it.
        // If assign fails the stream has not taken the descriptor, and it must be closed by hand.
        stream.socket().assign(kept->v6 ? tcp::v6() : tcp::v4(), kept->fd, aerr);
        if (aerr) {
          ::close(kept->fd);
        } else {
          reused = true;
        }
      }
    }
    if (!reused) {
      beast::error_code ignored;
      // Drops the kept socket whose write just failed so that the stream can connect again; on a
      // stream without an open socket this does nothing.
      stream.socket().close(ignored);
      if (auto ec = co_await connect(stream, ep); ec) {
        co_return Exchange{true, base::Error("etcd " + ep.text() + ": " + ec.message(), ec)};
      }
      opened_.fetch_add(1, std::memory_order_relaxed);
    }
    auto [werr, wn] = co_await bhttp::async_write(stream, req, async::use_tuple);
    if (!werr) {
      sent = true;
    } else if (!reused) {
      co_return Exchange{true, base::Error("etcd " + ep.text() + ": " + werr.message(), werr)};
    }
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A body above the limit makes the read below fail, so it is treated like a broken connection
  // and Call moves on.
  parser.body_limit(kMaxResponseBody);
  auto [rerr, rn] = co_await bhttp::async_read(stream, buffer, parser, async::use_tuple);
  if (rerr) co_return Exchange{true, base::Error("etcd " + ep.text() + ": " + rerr.message(), rerr)};
  auto& res = parser.get();
  // Kept for the next call when the answer left it clean and open.
  if (res.keep_alive() && buffer.size() == 0) {
    beast::error_code lerr;
    // Has to be asked while the socket is still open in the stream; the next exchange needs the
    // family to assign the descriptor.
    const bool v6 = stream.socket().local_endpoint(lerr).protocol() == tcp::v6();
    stream.expires_never();
    if (!lerr) {
      // Releasing detaches the descriptor from this coroutine's executor, which lets a call on
      // another executor take it up. If an error comes up before that, the socket stays with the
      // stream and is closed with it.
      const int fd = stream.release_socket().release(lerr);
      if (!lerr) keep(Kept{fd, v6, at, std::chrono::steady_clock::now()});
    }
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  if (res.result() != bhttp::status::ok) {
    // A gateway that is up but whose server is not (no leader, starting) answers 503: another member may do.
    const bool retry = res.result_int() >= 500;
    // With `retry` set, a 503 sends Call to the next endpoint, while a 400 goes back to the caller
    // as the answer, since the request itself was refused.
    co_return Exchange{retry, base::Error("etcd " + ep.text() + ": " + gatewayError(res.body()))};
  }
  boost::system::error_code perr;
  auto v = json::parse(res.body(), perr);
  if (perr || !v.is_object()) co_return Exchange{false, base::Error("etcd " + ep.text() + ": unreadable answer")};
  // Streamed methods (the keep-alive) answer {"result": ...} or {"error": ...}.
  if (const auto* err = v.as_object().if_contains("error"); err) {
    // Such an error can come with status 200, so the status check above does not catch it.
    co_return Exchange{false, base::Error("etcd " + ep.text() + ": " + gatewayError(json::serialize(*err)))};
  }
  co_return Exchange{false, std::move(v)};
}

asio::awaitable<base::Result<json::value>> EtcdClient::Call(std::string_view path, const json::value& body) {
  const std::string text = json::serialize(body);
  const std::size_t n = options_.endpoints.size();
  if (n == 0) co_return base::Error("no etcd endpoint");
  // The index is only a hint about where to start, so relaxed ordering is enough. With three
  // endpoints and a start of 2 the order is 2, 0, 1.
  const std::size_t first = preferred_.load(std::memory_order_relaxed) % n;
  const auto started = std::chrono::steady_clock::now();
  base::Error last;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (first + i) % n;
    auto got = co_await exchange(at, path, text);
    if (got.transportFailed) {
      last = got.answer.error();
      continue;
    }
    // Stored for an error answer too: the endpoint responded, and that is what makes it a good
    // first choice next time.
    preferred_.store(at, std::memory_order_relaxed);
    // Reported once per call and not per endpoint, with the time spent on endpoints that failed
    // before this one included.
    if (options_.observe) options_.observe(path, got.answer.has_value(), std::chrono::steady_clock::now() - started);
    co_return std::move(got.answer);
  }
  if (options_.observe) options_.observe(path, false, std::chrono::steady_clock::now() - started);
  // Reached when each endpoint failed in transport; the caller sees the error of the one tried
  // last.
  co_return last;
}

asio::awaitable<base::Result<RangeResult>> EtcdClient::Range(std::string key, std::string rangeEnd) {
  json::object body{{"key", b64(key)}};
  // Without an end the range is the single key; with PrefixEnd(key) as the end it is the keys
  // starting with it. The object access further down cannot throw, because exchange turns an
  // answer that is not an object into an error.
  if (!rangeEnd.empty()) body["range_end"] = b64(rangeEnd);
  auto answer = co_await Call("/v3/kv/range", body);
  if (!answer) co_return answer.error();
  co_return RangeResult{.kvs = keyValues(answer->as_object()), .revision = headerRevision(*answer)};
}

asio::awaitable<base::Result<CreateResult>> EtcdClient::CreateIfAbsent(std::string key, std::string value,
                                                                      std::int64_t lease) {
  const std::string k = b64(key);
  json::object put{{"key", k}, {"value", b64(value)}};
  if (lease != 0) put["lease"] = std::to_string(lease);
  // etcd reports create revision 0 for a key that does not exist, so comparing with "0" tests for
  // absence. Test, put and the read of the present holder are one transaction; as separate calls,
  // two nodes could both see the key missing and both write it.
  json::object body{
      {"compare", json::array{json::object{{"key", k}, {"target", "CREATE"}, {"create_revision", "0"}}}},
      {"success", json::array{json::object{{"request_put", std::move(put)}}}},
      {"failure", json::array{json::object{{"request_range", json::object{{"key", k}}}}}},
  };
  auto answer = co_await Call("/v3/kv/txn", body);
  if (!answer) co_return answer.error();
  const auto& o = answer->as_object();
  CreateResult out;
  // A put made in the transaction gets the transaction's own revision, which is why the header's
  // number is the new key's create revision on success.
  out.revision = headerRevision(*answer);
  const json::value* ok = o.if_contains("succeeded");
  // A false "succeeded" may be left out of the JSON, so a missing field means the compare failed.
  out.created = ok && ok->is_bool() && ok->as_bool();
  if (!out.created) {
    if (const auto* responses = o.if_contains("responses"); responses && responses->is_array()) {
      for (const auto& r : responses->as_array()) {
        if (const auto* range = object(r, "response_range")) {
          auto kvs = keyValues(*range);
          if (!kvs.empty()) out.holder = std::move(kvs.front());
        }
      }
    }
  }
  co_return out;
}

asio::awaitable<base::Result<bool>> EtcdClient::DeleteIfCreatedAt(std::string key, std::int64_t createRevision) {
  const std::string k = b64(key);
  // A key that is deleted and made again gets a new create revision, while a plain put keeps the
  // old one. If this node created the key at 7, its lease ran out and another node created it at
  // 9, the compare with 7 fails and the other node's key stays.
  json::object body{
      {"compare", json::array{json::object{
                      {"key", k}, {"target", "CREATE"}, {"create_revision", std::to_string(createRevision)}}}},
      {"success", json::array{json::object{{"request_delete_range", json::object{{"key", k}}}}}},
  };
  auto answer = co_await Call("/v3/kv/txn", body);
  if (!answer) co_return answer.error();
  const json::value* ok = answer->as_object().if_contains("succeeded");
  co_return ok && ok->is_bool() && ok->as_bool();
}

asio::awaitable<base::Result<std::int64_t>> EtcdClient::Put(std::string key, std::string value, std::int64_t lease) {
  json::object body{{"key", b64(key)}, {"value", b64(value)}};
  if (lease != 0) body["lease"] = std::to_string(lease);
  auto answer = co_await Call("/v3/kv/put", body);
  if (!answer) co_return answer.error();
  co_return headerRevision(*answer);
}

asio::awaitable<base::Result<std::int64_t>> EtcdClient::DeleteRange(std::string key, std::string rangeEnd) {
  json::object body{{"key", b64(key)}};
  if (!rangeEnd.empty()) body["range_end"] = b64(rangeEnd);
  auto answer = co_await Call("/v3/kv/deleterange", body);
  if (!answer) co_return answer.error();
  // The count is left out when nothing matched, which reads as 0.
  co_return number(answer->as_object(), "deleted");
}

asio::awaitable<base::Result<std::int64_t>> EtcdClient::LeaseGrant(std::chrono::seconds ttl) {
  json::object body{{"TTL", std::to_string(ttl.count())}};
  auto answer = co_await Call("/v3/lease/grant", body);
  if (!answer) co_return answer.error();
  const auto id = number(answer->as_object(), "ID");
  // An id of 0 would mean "no lease" to Put and CreateIfAbsent, and keys written with it would
  // never expire, so it is turned into an error.
  if (id == 0) co_return base::Error("etcd granted no lease");
  co_return id;
}

asio::awaitable<base::Result<std::int64_t>> EtcdClient::LeaseKeepAlive(std::int64_t lease) {
  json::object body{{"ID", std::to_string(lease)}};
  auto answer = co_await Call("/v3/lease/keepalive", body);
  if (!answer) co_return answer.error();
  const json::object* result = object(*answer, "result");
  // The answer of this streamed method is wrapped in "result". etcd reports a lease it no longer
  // knows with a TTL of 0 or none, and both give 0.
  co_return result ? number(*result, "TTL") : 0;
}

asio::awaitable<base::Result<void>> EtcdClient::LeaseRevoke(std::int64_t lease) {
  // etcd deletes the keys bound to a lease together with it, so this also removes what was put
  // under that lease.
  json::object body{{"ID", std::to_string(lease)}};
  auto answer = co_await Call("/v3/lease/revoke", body);
  if (!answer) co_return answer.error();
  co_return base::Result<void>{};
}

asio::awaitable<base::Error> EtcdClient::Watch(std::string key, std::string rangeEnd, std::int64_t startRevision,
                                               std::chrono::milliseconds idle,
                                               std::function<bool(const WatchBatch&)> onBatch) {
  json::object create{{"key", b64(key)}};
  if (!rangeEnd.empty()) create["range_end"] = b64(rangeEnd);
  // Without a start revision etcd begins with the changes after the watch is created.
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  create["progress_notify"] = true;
  const std::string text = json::serialize(json::object{{"create_request", std::move(create)}});
  const std::size_t n = options_.endpoints.size();
  if (n == 0) co_return base::Error("no etcd endpoint");
  // One endpoint is tried and no other: a failure goes back to the caller, who decides when to
  // watch again and from which revision.
  const EtcdEndpoint ep = options_.endpoints[preferred_.load(std::memory_order_relaxed) % n];

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(options_.timeout);
  if (auto ec = co_await connect(stream, ep); ec) co_return base::Error("etcd watch " + ep.text() + ": " + ec.message(), ec);
  auto req = gatewayRequest(ep, "/v3/watch", text);
  auto [werr, wn] = co_await bhttp::async_write(stream, req, async::use_tuple);
  if (werr) co_return base::Error("etcd watch " + ep.text() + ": " + werr.message(), werr);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);  // a watch runs for as long as it is wanted
  auto [herr, hn] = co_await bhttp::async_read_header(stream, buffer, parser, async::use_tuple);
  if (herr) co_return base::Error("etcd watch " + ep.text() + ": " + herr.message(), herr);
  if (parser.get().result() != bhttp::status::ok) co_return base::Error("etcd watch " + ep.text() + ": refused");

  // The answer is one JSON object per message, each on a line of its own; the parser is fed whatever
  // arrived and hands over each object it completes.
  json::stream_parser messages;
  std::size_t inMessage = 0;
  char piece[16 * 1024];
  for (;;) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    // Renewed before each read, so it limits the silence between two arrivals and not the length
    // of the watch. It also replaces the setup deadline, which would otherwise cut the stream.
    stream.expires_after(idle);
    auto [rerr, rn] = co_await bhttp::async_read_some(stream, buffer, parser, async::use_tuple);
    // Beast's way to say that `piece` is full while more body follows; the data is good and is
    // handled like that of any other read.
    if (rerr == bhttp::error::need_buffer) rerr = {};
    if (rerr) co_return base::Error("etcd watch " + ep.text() + ": " + rerr.message(), rerr);
    // After the read `size` holds the space left over: 16000 of 16384 still free means 384 bytes
    // arrived.
    const std::size_t got = sizeof piece - parser.get().body().size;
    std::string_view data(piece, got);
    while (!data.empty()) {
      // Line ends between messages are skipped here so that `inMessage` counts from a message's
      // first byte and stays 0 while none has begun.
      if (inMessage == 0) {
        const auto start = data.find_first_not_of(" \r\n\t");
        if (start == std::string_view::npos) break;
        data.remove_prefix(start);
      }
      boost::system::error_code perr;
      // Stops after the end of one complete value, so when a read brings two messages the second
      // stays in `data` for the next round. An incomplete one stays in the parser until more
      // arrives.
      const std::size_t used = messages.write_some(data.data(), data.size(), perr);
      if (perr) co_return base::Error("etcd watch " + ep.text() + ": unreadable message");
      inMessage += used;
      if (inMessage > kMaxWatchMessage) co_return base::Error("etcd watch " + ep.text() + ": message too large");
      data.remove_prefix(used);
      if (!messages.done()) continue;
      json::value v = messages.release();
      // The parser has to be reset before it accepts another message.
      messages.reset();
      inMessage = 0;
      if (const auto* err = object(v, "error")) {
        co_return base::Error("etcd watch " + ep.text() + ": " + gatewayError(json::serialize(*err)));
      }
      const json::object* result = object(v, "result");
      if (!result) continue;
      WatchBatch batch;
      if (const json::object* header = object(*result, "header")) batch.revision = number(*header, "revision");
      batch.compactRevision = number(*result, "compact_revision");
      const json::value* canceled = result->if_contains("canceled");
      batch.canceled = canceled && canceled->is_bool() && canceled->as_bool();
      const json::value* created = result->if_contains("created");
      batch.created = created && created->is_bool() && created->as_bool();
      if (const auto* events = result->if_contains("events"); events && events->is_array()) {
        for (const auto& e : events->as_array()) {
          if (!e.is_object()) continue;
          const auto& eo = e.as_object();
          const json::value* type = eo.if_contains("type");
          WatchEvent event;
          // PUT is the default type and may be left out of the JSON, so only an explicit DELETE
          // marks a deletion.
          event.deleted = type && type->is_string() && type->as_string() == "DELETE";
          if (const json::object* kv = object(eo, "kv")) event.kv = keyValue(*kv);
          batch.events.push_back(std::move(event));
        }
      }
      // The batch is handed over before the cancel check, so the caller gets to see
      // `compactRevision` and can range again. A stop asked for by the caller ends with an empty
      // error, unlike the failures, which carry a text.
      if (!onBatch(batch)) co_return base::Error();
      if (batch.canceled || batch.compactRevision != 0) co_return base::Error("etcd watch canceled");
    }
    // Checked after the data is used up, so messages that came with the end of the answer are
    // still delivered.
    if (parser.is_done()) co_return base::Error("etcd watch " + ep.text() + ": ended");
  }
}

}  // namespace sshtunnel::cluster
