#include "sshtunnel/ops/telemetry.h"

#include "async/close_timer.h"
#include "async/socket_stream.h"
#include "async/task.h"
#include "base/random_string.h"
#include "base/utf8.h"
#include "http/edge_server.h"
#include "http/tls_stream.h"
#include "log/logger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace sshtunnel {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

struct CollectorURL {
  bool tls = false;
  std::string host;       // without brackets, for the resolver and certificate checks
  std::string port;
  std::string authority;  // as written, for the Host header
  std::string target;     // path and query
};

base::Result<CollectorURL> parseCollectorURL(std::string_view url) {
  auto bad = [&](const char* why) { return base::Error("parse " + logging::quote(url) + ": " + why); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return bad("invalid URL");
  const boost::urls::url_view& v = *parsed;
  CollectorURL u;
  if (v.scheme_id() == boost::urls::scheme::https) {
    u.tls = true;
  } else if (v.scheme_id() != boost::urls::scheme::http) {
    return bad("unsupported protocol scheme");
  }
  if (v.has_userinfo()) return bad("user information is not supported");
  if (v.host_type() == boost::urls::host_type::ipvfuture) return bad("invalid host");
  const std::string host = v.host_address();
  if (host.empty()) return bad("no host in request URL");
  std::string_view port = v.has_port() ? std::string_view(v.port()) : std::string_view();
  if (port.empty()) port = u.tls ? "443" : "80";
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) return bad("invalid port");
  u.host = host;
  u.port = std::string(port);
  u.authority = std::string(v.encoded_authority());
  const std::string_view target = v.encoded_target();
  u.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  return u;
}

base::Error postError(const std::string& url, const std::string& cause) {
  return base::Error("Post " + logging::quote(url) + ": " + cause);
}

// A transport failure; the stream's own limit (the same instant as the task's deadline) reads as the
// deadline, as does a cancellation, which only the deadline sends.
base::Error transportError(const std::string& url, const std::string& step, error_code ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return postError(url, kErrTelemetryDeadline);
  return base::Error("Post " + logging::quote(url) + ": " + step + ": " + ec.message(), ec);
}

base::Result<void> checkStatus(unsigned code, const std::string& statusLine) {
  if (code != 202) return base::Error(kErrTelemetryStatus + statusLine);
  return {};
}

// What the waiting caller and the exchange task share; both run on one executor that does not run
// handlers concurrently, so no lock is needed.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : done(std::move(ex)) {}
  asio::steady_timer done;  // expires at the limit; cancelled when the exchange ends first
  asio::cancellation_signal cancel;
  std::optional<base::Result<void>> result;
  // The answer's status, once its header arrived: reading the body is best-effort, so an answer whose body
  // is still coming at the limit is judged by its status.
  std::optional<unsigned> status;
  std::string statusLine;
  bool abandoned = false;
};

asio::awaitable<base::Result<void>> roundTrip(async::Stream& stream, bhttp::request<bhttp::string_body>& req, Exchange& x,
                                              const std::string& url) {
  bhttp::request_serializer<bhttp::string_body> sr(req);
  while (!sr.is_done()) {
    if (error_code wec = co_await http::writeSerialized(stream, sr, false)) co_return transportError(url, "write", wec);
  }

  beast::flat_buffer buffer = http::newReadBuffer();
  http::PieceParser<false> parser;
  if (error_code hec = co_await http::readHeader<false>(stream, buffer, parser)) {
    co_return transportError(url, "read", hec);
  }
  const auto& res = parser.get();
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
  x.status = res.result_int();
  x.statusLine = std::to_string(res.result_int()) + " " + reason;

  // Read a little of the body and drop it; errors here change nothing.
  std::size_t left = kTelemetryBodyReadLimit;
  while (left > 0) {
    asio::const_buffer piece;
    const error_code rec = co_await http::readPiece<false>(stream, buffer, parser, piece);
    if (rec || piece.size() == 0) break;
    left -= std::min(left, piece.size());
  }
  stream.close();
  co_return checkStatus(*x.status, x.statusLine);
}

asio::awaitable<base::Result<void>> exchange(CollectorURL u, std::string url, std::shared_ptr<ssl::context> tls,
                                             bhttp::request<bhttp::string_body> req,
                                             std::chrono::steady_clock::time_point limit, std::shared_ptr<Exchange> x) {
  // Cancellation (the deadline) shows as error codes, like every other failure.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;

  // The resolver cannot abandon a look-up in progress; the waiting caller has given up by then.
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, async::use_tuple);
  if (rec) co_return transportError(url, "lookup " + u.host, rec);
  if (x->abandoned) co_return postError(url, kErrTelemetryDeadline);

  // Every step after the look-up, connect included, ends at the limit.
  auto plain = std::make_unique<async::TcpStream>(tcp::socket(ex));
  async::CloseTimer deadline(ex);
  deadline.arm(*plain, limit);
  auto [cec, ep] = co_await asio::async_connect(plain->socket(), endpoints, async::use_tuple);
  if (cec) co_return transportError(url, "dial tcp " + u.authority, cec);
  if (!u.tls) co_return co_await roundTrip(*plain, req, *x, url);

  if (!tls) co_return postError(url, "https is not available");
  http::TlsStream<tcp::socket> stream(std::move(plain->socket()), *tls);
  deadline.arm(stream, limit);
  error_code ip_ec;
  (void)asio::ip::make_address(u.host, ip_ec);
  // Name-based virtual hosting needs SNI; an address is never sent as a server name.
  if (ip_ec && !SSL_set_tlsext_host_name(stream.ssl().native_handle(), u.host.c_str())) {
    co_return postError(url, "tls: cannot set the server name");
  }
  stream.ssl().set_verify_mode(ssl::verify_peer);
  stream.ssl().set_verify_callback(ssl::host_name_verification(u.host));
  if (error_code hec = co_await stream.handshake(ssl::stream_base::client)) co_return transportError(url, "tls", hec);
  co_return co_await roundTrip(stream, req, *x, url);
}

asio::awaitable<void> telemetryTask(std::optional<TelemetryHTTPClient> client, std::string url,
                                    selfHostedStartupEvent event) {
  if (!client) client = NewTelemetryHTTPClient();
  const auto deadline = std::chrono::steady_clock::now() + client->Timeout;
  auto sent = co_await sendSelfHostedStartupTelemetry(deadline, *client, std::move(url), std::move(event));
  if (!sent) logging::debug(kMsgTelemetryUnavailable, {{"error", sent.error()}});
}

void spawnTelemetryTask(asio::any_io_executor ex, std::optional<TelemetryHTTPClient> client, std::string url,
                        selfHostedStartupEvent event) {
  // Its own strand: the exchange and its deadline share state, and the process runs one context on
  // several threads.
  auto strand = asio::make_strand(ex);
  async::spawn(strand, telemetryTask(std::move(client), std::move(url), std::move(event)), "telemetryTask");
}

}  // namespace

std::string telemetryVersion() {
#ifdef SSHTUNNEL_REVISION
  return SSHTUNNEL_REVISION;
#else
  return SSHTUNNEL_VERSION;
#endif
}

std::string telemetryOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// Architecture names as collectors commonly spell them (amd64 rather than x86_64).
std::string telemetryArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// The compiler and its standard library: what this program's runtime is made of.
std::string telemetryRuntimeVersion() {
#if defined(__clang__)
  std::string v = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string v = "gcc " __VERSION__;
#else
  std::string v = "c++";
#endif
#if defined(__GLIBCXX__)
  v += " libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  v += " libc++ " + std::to_string(_LIBCPP_VERSION);
#endif
  return v;
}

selfHostedStartupEvent newSelfHostedStartupEvent(std::string_view pluginCommand) {
  bool configured = false;
  for (std::size_t i = 0; i < pluginCommand.size();) {
    const std::size_t n = base::unicode_space_at(pluginCommand, i);
    if (n == 0) {
      configured = true;
      break;
    }
    i += n;
  }
  return selfHostedStartupEvent{
      .EventID = "selfhosted." + util::RandomString(16),
      .Version = telemetryVersion(),
      .OS = telemetryOS(),
      .Arch = telemetryArch(),
      .RuntimeVersion = telemetryRuntimeVersion(),
      .PluginConfigured = configured,
  };
}

std::string encodeSelfHostedStartupEvent(selfHostedStartupEvent event) {
  // An object keeps its insertion order, which is the order the collector documents.
  boost::json::object o;
  o["event_id"] = event.EventID;
  o["version"] = event.Version;
  o["os"] = event.OS;
  o["arch"] = event.Arch;
  o[kTelemetryRuntimeKey] = event.RuntimeVersion;
  o["plugin_configured"] = event.PluginConfigured;
  return boost::json::serialize(o);
}

std::string telemetryCollectorURL() {
  if (const char* url = std::getenv(kTelemetryURLEnv); url && *url) return url;
  if (kTelemetryCollectorHost.empty()) return {};
  return "https://" + std::string(kTelemetryCollectorHost) + std::string(kTelemetryCollectorPath);
}

TelemetryHTTPClient NewTelemetryHTTPClient(std::chrono::nanoseconds timeout) {
  TelemetryHTTPClient client{.Timeout = timeout, .TLS = nullptr};
  try {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    // Without the store every handshake fails verification, which is the safe way to fail.
    tls->set_default_verify_paths(ec);
    tls->set_verify_mode(ssl::verify_peer);
    client.TLS = std::move(tls);
  } catch (const boost::system::system_error&) {
    // No TLS context: https collectors fail at send time.
  }
  return client;
}

asio::awaitable<base::Result<void>> sendSelfHostedStartupTelemetry(std::chrono::steady_clock::time_point deadline,
                                                                   TelemetryHTTPClient client, std::string url,
                                                                   selfHostedStartupEvent event) {
  if (url.empty()) co_return base::Error("no telemetry collector is configured in this build");
  auto parsed = parseCollectorURL(url);
  if (!parsed) co_return parsed.error();

  bhttp::request<bhttp::string_body> req(bhttp::verb::post, parsed->target, 11);
  req.set(bhttp::field::host, parsed->authority);
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::user_agent, "zelvio-self-hosted/" + event.Version);
  req.body() = encodeSelfHostedStartupEvent(event);
  req.prepare_payload();

  auto limit = deadline;
  if (client.Timeout.count() > 0) {
    limit = std::min(limit, std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(client.Timeout));
  }

  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  x->done.expires_at(limit);
  asio::co_spawn(ex, exchange(std::move(*parsed), url, client.TLS, std::move(req), limit, x),
                 asio::bind_cancellation_slot(x->cancel.slot(), [x, url](std::exception_ptr e, base::Result<void> r) {
                   if (x->abandoned) return;
                   x->result = e ? base::Result<void>(postError(url, "unexpected failure")) : std::move(r);
                   x->done.cancel();
                 }));
  co_await x->done.async_wait(async::use_tuple);
  if (x->result) co_return std::move(*x->result);

  // The limit came first: the exchange is told to stop and left to end on its own.
  x->abandoned = true;
  x->cancel.emit(asio::cancellation_type::terminal);
  if (x->status) co_return checkStatus(*x->status, x->statusLine);
  co_return postError(url, kErrTelemetryDeadline);
}

void startSelfHostedStartupTelemetry(asio::any_io_executor ex, TelemetryHTTPClient client, std::string url,
                                     selfHostedStartupEvent event) {
  spawnTelemetryTask(std::move(ex), std::move(client), std::move(url), std::move(event));
}

void queueSelfHostedStartupTelemetry(asio::any_io_executor ex, const Settings& s) {
  if (!s.telemetry) return;
  // The TLS trust store is loaded by the task, so start-up does not wait for it either.
  spawnTelemetryTask(std::move(ex), std::nullopt, telemetryCollectorURL(), newSelfHostedStartupEvent(s.plugin_command));
}

}  // namespace sshtunnel
