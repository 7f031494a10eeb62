// sshtunnel: the server's entry point. Start-up runs its steps in a fixed order; any fatal failure
// prints its message through the plain line logger and exits with status 1.
#include "async/io_pool.h"
#include "async/listen.h"
#include "async/task.h"
#include "base/condition.h"
#include "flags/dotenv.h"
#include "http/edge_limits.h"
#include "http/edge_server.h"
#include "http/server.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/acme/http_challenge.h"
#include "sshtunnel/acme/manager.h"
#include "sshtunnel/admission/admission.h"
#include "sshtunnel/admission/handshake_slots.h"
#include "sshtunnel/admission/penalty.h"
#include "sshtunnel/admission/relay.h"
#include "sshtunnel/cluster/handoff.h"
#include "sshtunnel/cluster/ops.h"
#include "sshtunnel/cluster/store.h"
#include "sshtunnel/config/host_keys.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/config/standalone.h"
#include "sshtunnel/forward/http/http_forward.h"
#include "sshtunnel/forward/http/proxy.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/ops/admin.h"
#include "sshtunnel/ops/telemetry.h"
#include "sshtunnel/server.h"
#include "sshtunnel/tunnels/tunnel_traffic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace sshtunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

[[noreturn]] void fatal(const std::string& message) {
  logging::println(message);
  std::_Exit(1);
}

// The public listeners' timeouts (deadlines for silence in each direction), and their connection caps and
// header budget, counted over both listeners together.
http::EdgeServerOptions publicEdgeOptions() {
  const auto& limits = runtimeLimits();
  auto caps = std::make_shared<http::EdgeLimits>(http::EdgeLimitsConfig{.maxConnsPerAddress = limits.httpMaxConnsPerIP,
                                                                       .maxConns = limits.httpMaxConns,
                                                                       .headerBudget = limits.httpHeaderBudget});
  return http::EdgeServerOptions{
      .read_timeout = limits.httpReadTimeout, .write_timeout = limits.httpWriteTimeout, .limits = std::move(caps)};
}

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// LOG_LEVEL picks the level (a name with an optional offset); enable_logging picks the handler.
void setupLogging() {
  logging::set_level(static_cast<int>(logging::Level::Debug));
  if (const char* raw = std::getenv("LOG_LEVEL"); raw && *raw) {
    if (auto level = logging::parse_level(raw)) {
      logging::set_level(*level);
    } else {
      logging::println("Invalid LOG_LEVEL=" + logging::quote(raw) + ", defaulting to " +
                       logging::level_name(logging::level()));
    }
  }
  if (settings().enable_logging) logging::install_structured_handler();
}

// Every connection is a descriptor, and the usual soft limit of 1024 is far below what a tunnel server
// holds: take the whole hard limit the operator allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const auto before = lim.rlim_cur;
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
  }
  const auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  logging::debug("Open file limit", {{"soft", text(lim.rlim_cur)}, {"hard", text(lim.rlim_max)}, {"was", text(before)}});
}

// Serving ends only through failure: the task's end is reported to on_end.
template <class Server>
void serveInBackground(asio::io_context& io, std::shared_ptr<Server> server, std::unique_ptr<Listener> listener,
                       std::function<void(base::Error)> on_end, std::optional<std::pair<std::string, std::string>> tls = {}) {
  async::spawn(
      io,
      [server, ln = std::move(listener), on_end = std::move(on_end), tls]() -> asio::awaitable<void> {
        base::Error err = tls ? co_await server->ServeTLS(*ln, tls->first, tls->second) : co_await server->Serve(*ln);
        on_end(err);
      },
      "web server");
}

// The same over TLS with a context whose certificate is picked per connection.
void serveTLSInBackground(asio::io_context& io, std::shared_ptr<http::EdgeServer> server,
                          std::unique_ptr<Listener> listener, std::function<void(base::Error)> on_end,
                          std::shared_ptr<asio::ssl::context> tls) {
  async::spawn(
      io,
      [server, ln = std::move(listener), on_end = std::move(on_end), tls]() -> asio::awaitable<void> {
        base::Error err = co_await server->ServeTLS(*ln, tls);
        on_end(err);
      },
      "web server");
}

// How long a visitor's TLS handshake waits for its name's certificate while that name's order runs.
constexpr std::chrono::milliseconds kCertificateWait{5000};

// Automatic certificates, when configured: the manager, told of every host name an HTTP forward claims.
std::shared_ptr<acme::Manager> startCertificates(asio::io_context& io, const ForwardTable& hostRoutes) {
  const Settings& s = settings();
  const bool automatic = !s.acme_directory_url.empty();
  if (automatic && s.https_listen_addr.empty()) fatal("-acme_directory_url requires -https_listen_addr");
  if (!automatic && !s.acme_dns_listen_addr.empty()) fatal("-acme_dns_listen_addr requires -acme_directory_url");
  // Each node would order and answer challenges for its own names only, while the CA's checks and the
  // visitors' handshakes reach any node: until the nodes share orders and certificates, a cluster serves
  // HTTPS with an operator's certificate.
  if (automatic && !s.cluster_etcd_endpoints.empty()) {
    fatal("-acme_directory_url cannot be used with -cluster_etcd_endpoints; give the nodes -tls_cert_path and "
          "-tls_key_path");
  }
  if (!s.https_listen_addr.empty() && !automatic && (s.tls_cert_path.empty() || s.tls_key_path.empty())) {
    fatal("-https_listen_addr requires -tls_cert_path and -tls_key_path");
  }
  if (!automatic) return nullptr;
  if (s.tls_cert_path.empty() != s.tls_key_path.empty()) fatal("-tls_cert_path and -tls_key_path go together");
  acme::Config config{.directoryUrl = s.acme_directory_url,
                      .email = s.acme_email,
                      .cacheDir = s.acme_cache_dir,
                      .caRootPath = s.acme_ca_root,
                      .dnsListenAddr = s.acme_dns_listen_addr,
                      .domain = s.user_content_domain,
                      .fixedCertPath = s.tls_cert_path,
                      .fixedKeyPath = s.tls_key_path};
  config.challengeTypes.clear();
  for (std::string_view rest = s.acme_challenges; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view type = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (type != "http-01" && type != "tls-alpn-01") {
      fatal("-acme_challenges: unknown challenge type " + std::string(type) + " (known: http-01, tls-alpn-01)");
    }
    config.challengeTypes.emplace_back(type);
  }
  if (s.acme_orders_in_flight < 1) fatal("-acme_orders_in_flight must be at least 1");
  if (s.acme_orders_per_hour < 1) fatal("-acme_orders_per_hour must be at least 1");
  config.ordersInFlight = static_cast<int>(std::min<std::int64_t>(s.acme_orders_in_flight, 1000));
  config.ordersPerHour = static_cast<int>(std::min<std::int64_t>(s.acme_orders_per_hour, 100000));
  config.isLive = [&hostRoutes](const std::string& name) { return hostRoutes.Get(name) != nullptr; };
  auto started = acme::Manager::Start(io, std::move(config));
  if (!started) fatal(started.error().message());
  auto certificates = std::move(*started);
  onHostClaimed() = [weak = std::weak_ptr<acme::Manager>(certificates)](const std::string& host,
                                                                         const std::string& identity) {
    if (auto m = weak.lock()) m->Claimed(host, identity);
  };
  return certificates;
}

// The gauges read their numbers from the rooms that own them.
// The gauges' readings are plain function pointers (read lock-free at each scrape): they find the server
// through this pointer, set once before they are installed.
const Server* g_server = nullptr;

void installMetricSources(const Server& server) {
  g_server = &server;
  metrics::setSources({
      .privateTCPForwards = [] { return g_server->forwards.aliases->Size(); },
      .hostRoutes = [] { return g_server->forwards.hostRoutes->Size(); },
      .handshakesInProgress = [] {
        const auto* pools = g_server->handshakes();
        return pools ? pools->slots().in_use() : std::int64_t{0};
      },
      .handshakeQueue = [] {
        const auto* pools = g_server->handshakes();
        return pools ? pools->queue().in_use() : std::int64_t{0};
      },
      .sshConnectionsOpen = [] { return g_server->admissionGauges.sshConnectionsOpen.load(); },
      .sshConnectionsPreBanner = [] { return g_server->admissionGauges.sshConnectionsPreBanner.load(); },
      .sshConnectionsEstablished = [] { return g_server->admissionGauges.sshConnectionsEstablished.load(); },
      .tunnelTraffic = &ssh2::tunnelTrafficTotals,
      .acme = &acme::MetricsReading,
  });
}

int run(int argc, char** argv) {
  (void)metrics::defaultRegistry();  // every metric exists before anything can change one
  // The shared state, outliving every task that reaches it.
  Server state;
  installMetricSources(state);
  // A peer that goes away surfaces as a write error (the plugin's pipe included), never as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  async::setEscapeReporter([](std::string_view task, std::string_view what) {
    logging::error("Task ended with an exception", {{"task", task}, {"err", what}});
  });
  flags::load_dotenv(".env");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseSettings(args);
  if (parsed.outcome == ParseOutcome::kHelp) {
    write_stderr(parsed.message);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kError) {
    write_stderr(parsed.message);
    return 2;
  }
  const Settings& s = settings();

  // Exit signals are handled from here on, so a stop request during start-up still exits cleanly.
  asio::io_context io;
  startStandaloneReloadLoop(io, state.tunnels);
  // Accepted connections (SSH, HTTP, admin, relay) live on these threads, one per core.
  async::IoPool connections(std::max(1u, std::thread::hardware_concurrency()));
  async::set_connection_pool(&connections);

  setupLogging();
  raiseOpenFileLimit();
  configureRuntimeLimits();
  if (auto exempt = AddressRanges::Parse(s.ssh_penalty_exempt); exempt) {
    state.StartAdmission(runtimeLimits().sshHandshakeSlots, runtimeLimits().sshHandshakeQueueSlots,
                          std::move(*exempt));
  } else {
    fatal("-ssh_penalty_exempt: " + exempt.error().message());
  }
  if (auto configured = configureStandalone(state.tunnels); !configured) fatal(configured.error().message());

  // Several nodes sharing names through etcd: joined, and its tables in place, before any listener accepts.
  auto cluster_settings = cluster::CheckClusterSettings(s);
  if (!cluster_settings) fatal(cluster_settings.error().message());
  std::shared_ptr<cluster::Node> cluster_node;
  if (*cluster_settings) {
    auto joined = cluster::StartClusterStore(io, **cluster_settings, state.forwards);
    if (!joined) fatal(joined.error().message());
    cluster_node = joined->node;
    logging::println("Cluster node " + cluster_node->id() + " joined");
    // A clean stop frees this node's names at once instead of after the lease's TTL.
    standaloneStopHook() = [cluster_node] { return cluster_node->Leave(1s); };
  }

  logging::force_colour_from_env();
  if (!s.enable_logging) logging::set_plain_discard(true);

  // Public HTTP: one proxy and one front handler serve both public listeners.
  http::TransportLimits backend_limits;
  backend_limits.maxIdleConnsPerHost = static_cast<std::size_t>(runtimeLimits().httpBackendIdlePerTunnel);
  auto public_proxy =
      std::make_shared<http::HTTPProxy>(/*isPublic=*/true, backend_limits, *state.forwards.hostRoutes);
  auto public_handler = http::standalonePublicHandler(public_proxy);
  // Visitors of names another node holds go there; this node's own come in on the internal listener.
  std::shared_ptr<cluster::Handoff> handoff;
  if (*cluster_settings) {
    auto started = cluster::StartHandoff(io, s, (*cluster_settings)->secret, public_proxy, state.forwards);
    if (!started) fatal(started.error().message());
    handoff = std::move(*started);
    // The admin API and the plugin's methods list and disconnect on every node.
    cluster::InstallClusterOperations(cluster::OpsOptions{
        .self = {(*cluster_settings)->secret, cluster_node->id()},
        .local = &state.forwards,
        .members = [cluster_node] { return cluster_node->members(); },
    });
    cluster_node->onMembersChanged([weak = std::weak_ptr<cluster::Handoff>(handoff)](const auto& members) {
      if (auto h = weak.lock()) h->KeepRoutesOf(members);
    });
  }
  const http::EdgeServerOptions public_options = publicEdgeOptions();
  auto certificates = startCertificates(io, *state.forwards.hostRoutes);
  // The http-01 answers come before any routing, on the plain listener only.
  auto public_server = std::make_shared<http::EdgeServer>(
      public_options, certificates ? acme::WithHttp01Answers(certificates, public_handler) : public_handler);
  auto http_ln = listen(io, s.http_listen_addr);
  if (!http_ln) fatal(http_ln.error().message());
  const std::string http_addr = (*http_ln)->Addr();
  serveInBackground(io, public_server, std::move(*http_ln), [](base::Error err) { fatal(err.message()); });
  logging::println("HTTP serving " + http_addr);

  // Public HTTPS.
  if (!s.https_listen_addr.empty()) {
    auto https_ln = listen(io, s.https_listen_addr);
    if (!https_ln) fatal(https_ln.error().message());
    const std::string https_addr = (*https_ln)->Addr();
    public_proxy->SetHTTPSListenAddr(https_addr);
    http::EdgeServerOptions tls_options = public_options;
    if (certificates) {
      // A visitor whose name's certificate is being ordered waits for it a little.
      tls_options.resumeHandshake = [certificates](SSL* ssl) { return certificates->Store().Hold(ssl, kCertificateWait); };
    }
    auto tls_server = std::make_shared<http::EdgeServer>(tls_options, public_handler);
    const auto on_end = [](base::Error err) {
      if (!base::is(err, base::Condition::server_closed)) fatal(err.message());
    };
    if (certificates) {
      serveTLSInBackground(io, tls_server, std::move(*https_ln), on_end, certificates->Front());
    } else {
      serveInBackground(io, tls_server, std::move(*https_ln), on_end, std::pair{s.tls_cert_path, s.tls_key_path});
    }
    logging::println("HTTPS serving " + https_addr);
  }

  // Monitoring: failures here are reported and serving stops; the server goes on.
  if (!s.monitoring_addr.empty()) {
    // Profiles may take their `seconds` in the handler; only reading and writing are bounded.
    http::ServerOptions monitoring_options;
    monitoring_options.read_timeout = 30s;
    monitoring_options.read_header_timeout = 5s;
    monitoring_options.write_timeout = 60s;
    monitoring_options.idle_timeout = 60s;
    auto server = std::make_shared<http::Server>(monitoring_options, metrics::NewMonitoringHandler());
    if (auto ln = listen(io, s.monitoring_addr); ln) {
      serveInBackground(io, server, std::move(*ln), [](base::Error err) { logging::println(err.message()); });
      // Announced once the listener is bound, so the line never claims a port that is not served.
      logging::println("HTTP metrics serving " + s.monitoring_addr);
    } else {
      logging::println(ln.error().message());
    }
  } else {
    logging::println("HTTP metrics serving " + s.monitoring_addr);
  }

  // Admin API.
  if (!s.admin_listen_addr.empty()) {
    std::string token = s.admin_token;
    if (token.empty()) {
      if (const char* t = std::getenv("ZELVIO_ADMIN_TOKEN")) token = t;
    }
    if (token.empty()) fatal("-admin_listen_addr requires -admin_token or ZELVIO_ADMIN_TOKEN");
    // Strangers get their 401 from the header alone; a body is read only behind the token, within 5 s.
    http::ServerOptions admin_options;
    admin_options.read_timeout = 5s;
    admin_options.read_header_timeout = 2s;
    admin_options.write_timeout = 5s;
    admin_options.idle_timeout = 30s;
    admin_options.screen = http::NewAdminScreen(token);
    auto server = std::make_shared<http::Server>(admin_options, http::NewAdminHandler(token, state.admin()));
    logging::println("HTTP admin serving " + s.admin_listen_addr);
    if (auto ln = listen(io, s.admin_listen_addr); ln) {
      serveInBackground(io, server, std::move(*ln), [](base::Error err) {
        if (!base::is(err, base::Condition::server_closed)) logging::println("HTTP admin server failed: " + err.message());
      });
    } else {
      logging::println("HTTP admin server failed: " + ln.error().message());
    }
  }

  // Public forwarding through an edge is a hosted-service feature.
  const bool edge = !s.public_forward_edge_url.empty();
  const bool bridge = !s.public_forward_bridge_addr.empty();
  if (edge != bridge) fatal("public forwarding requires both edge URL and bridge listen address");
  if (edge && bridge) fatal("public forwarding edge is not available in self-hosted mode");

  auto host_keys = loadHostKeys(s.private_key_path, s.ed25519_private_key_path);
  if (!host_keys) fatal(host_keys.error().message());
  logging::info("Loaded SSH host keys", {{"count", static_cast<std::int64_t>(host_keys->size())}});

  auto shared_keys = std::make_shared<const std::vector<ssh::PrivateKey>>(std::move(*host_keys));

  // Connections passed on by a front proxy, each announced with a PROXY header.
  std::unique_ptr<common::ingress::Listener> relay;
  if (!s.ssh_proxy_socket.empty()) {
    auto opened = common::sshrelay::Listen(io, s.ssh_proxy_socket);
    if (!opened) fatal(opened.error().message());
    relay = std::move(*opened);
    async::spawn(io, sshServe(*relay, shared_keys, state.admission()), "sshServe");
  }

  auto ssh_ln = listen(io, s.ssh_listen_addr);
  if (!ssh_ln) fatal(ssh_ln.error().message());
  // Best-effort and in the background: the accept loop below never waits for the collector.
  queueSelfHostedStartupTelemetry(io.get_executor(), s);

  // The main accept loop; when it ends (its listener was closed) the process ends.
  asio::co_spawn(io, sshServe(**ssh_ln, shared_keys, state.admission()), [&io](std::exception_ptr) { io.stop(); });

  // This thread runs the listeners, signals and start-up work; connections run on the pool.
  connections.start();
  io.run();
  connections.stop();
  if (relay) (void)relay->Close();
  (void)(*ssh_ln)->Close();
  return 0;
}

}  // namespace
}  // namespace sshtunnel

int main(int argc, char** argv) { return sshtunnel::run(argc, argv); }
