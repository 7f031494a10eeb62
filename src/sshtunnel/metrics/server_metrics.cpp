/*
 * Ties the server's live figures to one metrics registry and answers the monitoring listener's
 * requests. The registry and its metric objects are built together on the first call that needs
 * them, and live in one static object. Values arrive in three ways: metric objects changed through
 * the accessors, shared atomic counts, and callbacks installed by setSources that are called
 * during a scrape. A request to "/metrics" gathers all of these into text, while paths below
 * "/debug/pprof/" go to servePprof. Sources may be installed before or after the registry is
 * built, because they are looked up at each scrape.
 */
#include "sshtunnel/metrics/server_metrics.h"

#include "sshtunnel/metrics/pprof.h"
#include "sshtunnel/metrics/tunnel_traffic_totals.h"

#include <ctime>

namespace sshtunnel::metrics {
namespace {

namespace bhttp = boost::beast::http;

// The installed sources, each swapped on its own: a scrape never waits for an installation.
struct InstalledSources {
  // A null entry means nothing is installed; read() then reports 0, so the gauge is exported from
  // the first scrape on.
  std::atomic<Reading> privateTCPForwards{nullptr};
  std::atomic<Reading> hostRoutes{nullptr};
  std::atomic<Reading> handshakesInProgress{nullptr};
  std::atomic<Reading> handshakeQueue{nullptr};
  std::atomic<Reading> sshConnectionsOpen{nullptr};
  std::atomic<Reading> sshConnectionsPreBanner{nullptr};
  std::atomic<Reading> sshConnectionsEstablished{nullptr};
  std::atomic<TunnelTrafficRead> tunnelTraffic{nullptr};
  std::atomic<AcmeRead> acme{nullptr};
};
// Needing no dynamic initialiser, it can be used by setSources or a scrape however early they run.
InstalledSources g_sources;  // constant-initialised

// The callback is loaded once into a local, so the null test and the call use the same one even if
// setSources swaps it in between.
double read(const std::atomic<Reading>& installed) {
  auto reading = installed.load();
  return reading ? static_cast<double>(reading()) : 0;
}

// For counts kept in an atomic of their own, which need no installed callback and no null test.
double readCount(const std::atomic<std::int64_t>& count) { return static_cast<double>(count.load()); }

// Automatic certificates: held, orders by result, the time left on the first to end and the revocation
// checks by result. Exported only while configured, so a server without them shows the same families as before.
class AcmeCollector : public Collector {
 public:
  // Names and Collect share these constants. The registry checks only what Names reports, so a
  // family added to Collect must be listed there too, or a clash would go unnoticed.
  static constexpr const char* kCertificates = "acme_certificates";
  static constexpr const char* kOrders = "acme_orders_total";
  static constexpr const char* kExpiry = "acme_certificate_expiry_seconds";
  static constexpr const char* kRevocation = "acme_revocation_checks_total";

  // The names are reserved at registration, even while Collect exports nothing.
  std::vector<std::string> Names() const override { return {kCertificates, kExpiry, kOrders, kRevocation}; }

  void Collect(std::vector<Family>& out) const override {
    const auto acme = g_sources.acme.load();
    // One call supplies all the figures below, so they come from the same reading. Without an
    // installed source a default-constructed reading is used.
    const AcmeReading r = acme ? acme() : AcmeReading{};
    if (!r.on) return;
    out.push_back(Family{kCertificates, "Number of certificates obtained from the ACME CA and held.", Type::Gauge,
                         {Sample{{}, static_cast<double>(r.certificates)}}});
    // Turns an end time into the time left at this scrape: an expiry of 1000600 read at 1000000
    // gives 600. Zero in earliestExpiry stands for no certificate, and without the test it would
    // be exported as a huge negative number.
    const double left = r.earliestExpiry ? static_cast<double>(r.earliestExpiry - std::time(nullptr)) : 0;
    out.push_back(Family{kExpiry, "Seconds until the first held ACME certificate ends (0 when none is held).",
                         Type::Gauge, {Sample{{}, left}}});
    // Both results are written even at zero, so neither series is missing before its first order.
    out.push_back(Family{kOrders, "ACME certificate orders by result.", Type::Counter,
                         {Sample{{{"result", "failed"}}, static_cast<double>(r.ordersFailed)},
                          Sample{{{"result", "valid"}}, static_cast<double>(r.ordersValid)}}});
    out.push_back(Family{kRevocation, "Revocation checks of held ACME certificates by result.", Type::Counter,
                         {Sample{{{"result", "failed"}}, static_cast<double>(r.revocationFailed)},
                          Sample{{{"result", "good"}}, static_cast<double>(r.revocationGood)},
                          Sample{{{"result", "revoked"}}, static_cast<double>(r.revocationRevoked)}}});
  }
};

// The traffic of every forward there has been, by kind: one read of the owner's totals per scrape, so the
// byte and connection counts are of one moment.
class TunnelTrafficCollector : public Collector {
 public:
  static constexpr const char* kBytes = "tunnel_traffic_bytes_total";
  static constexpr const char* kConnections = "tunnel_connections_total";

  std::vector<std::string> Names() const override { return {kBytes, kConnections}; }

  void Collect(std::vector<Family>& out) const override {
    const auto traffic = g_sources.tunnelTraffic.load();
    // With no source installed the totals are default-constructed, and the loop below still writes
    // a series for each protocol.
    const TunnelTrafficTotals totals = traffic ? traffic() : TunnelTrafficTotals{};
    Family bytes{kBytes,
                 "Bytes carried through tunnels, by protocol and direction (to_service: from visitors to the "
                 "user's service; to_visitor: back).",
                 Type::Counter,
                 {}};
    Family connections{kConnections, "Connections carried through tunnels, by protocol.", Type::Counter, {}};
    // The position links the two arrays: kinds[i] holds the totals of the protocol named by
    // kTunnelProtocols[i], so their orders must match. Each protocol adds two byte samples, one
    // per direction, and one connection sample.
    for (std::size_t i = 0; i < kTunnelProtocols.size(); ++i) {
      const auto& k = totals.kinds[i];
      const std::string protocol = kTunnelProtocols[i];
      bytes.samples.push_back(
          Sample{{{"direction", "to_service"}, {"protocol", protocol}}, static_cast<double>(k.bytesToService)});
      bytes.samples.push_back(
          Sample{{{"direction", "to_visitor"}, {"protocol", protocol}}, static_cast<double>(k.bytesToVisitor)});
      connections.samples.push_back(Sample{{{"protocol", protocol}}, static_cast<double>(k.connections)});
    }
    out.push_back(std::move(bytes));
    out.push_back(std::move(connections));
  }
};

// Holds the registry together with the metric objects that other code changes. Each object is
// shared with the registry, so a change made through an accessor is what the next scrape reads.
// Member initialisers create the objects before the constructor body registers them.
struct ServerMetrics {
  Registry registry;

  std::shared_ptr<Gauge> pluginAvailable = std::make_shared<Gauge>(
      "zelvio_standalone_plugin_available", "Whether the configured standalone plugin process is available.");
  std::shared_ptr<Gauge> tcpChToConn = std::make_shared<Gauge>(
      "tcp_ch_to_conn_copiers", "Number of running copy loops from an SSH channel to its public TCP connection.");
  std::shared_ptr<Gauge> tcpConnToCh = std::make_shared<Gauge>(
      "tcp_conn_to_ch_copiers", "Number of running copy loops from a public TCP connection to its SSH channel.");
  std::shared_ptr<Gauge> wsChToConn = std::make_shared<Gauge>(
      "websocket_ch_to_conn_copiers",
      "Number of running copy loops from an SSH channel to an HTTP connection upgraded to a WebSocket.");
  std::shared_ptr<Gauge> wsConnToCh = std::make_shared<Gauge>(
      "websocket_conn_to_ch_copiers",
      "Number of running copy loops from an HTTP connection upgraded to a WebSocket to its SSH channel.");

  // Callers pass label values by position, here the event first and then the result. Swapped
  // values would be accepted, since CounterVec checks only how many there are.
  std::shared_ptr<CounterVec> pluginCalls = std::make_shared<CounterVec>(
      "zelvio_standalone_plugin_calls_total", "Standalone plugin calls by event and result.",
      std::vector<std::string>{"event", "result"});
  std::shared_ptr<CounterVec> pluginDropped = std::make_shared<CounterVec>(
      "zelvio_standalone_plugin_dropped_total", "Standalone plugin messages dropped from bounded queues.",
      std::vector<std::string>{"direction"});
  std::shared_ptr<CounterVec> handoffs = std::make_shared<CounterVec>(
      "cluster_handoffs_total", "Visitors passed to the cluster node that holds their host or alias.",
      std::vector<std::string>{"kind"});
  std::shared_ptr<CounterVec> handoffFailures = std::make_shared<CounterVec>(
      "cluster_handoff_failures_total", "Visitors that could not be passed to the node holding their host or alias.",
      std::vector<std::string>{"kind"});

  std::shared_ptr<CounterVec> scrapes = std::make_shared<CounterVec>(
      "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.",
      std::vector<std::string>{"code"});
  std::shared_ptr<Gauge> scrapesInFlight = std::make_shared<Gauge>("promhttp_metric_handler_requests_in_flight",
                                                                   "Current number of scrapes being served.");

  ServerMetrics() {
    // Throwing here leaves the static in all() unbuilt: the exception reaches whoever called
    // first, and the next call tries the construction again.
    auto add = [this](std::shared_ptr<Collector> c) {
      // Every name here is distinct; a clash is a programming error caught by the first test run.
      if (auto r = registry.Register(std::move(c)); !r) throw std::logic_error(r.error().message());
    };
    // These gauges store no value, so no member keeps them and the registry is their owner.
    auto func = [&](const char* name, const char* help, std::function<double()> read) {
      add(std::make_shared<GaugeFunc>(name, help, std::move(read)));
    };

    add(NewProcessCollector());

    // The lambdas capture nothing and look up their source when called, which is why registering
    // them before setSources has run is fine.
    func("active_tunnels", "Number of active SSH tunnels.", [] { return read(g_sources.privateTCPForwards); });
    func("ssh_handshakes_in_progress", "Number of SSH handshakes currently consuming handshake capacity.",
         [] { return read(g_sources.handshakesInProgress); });
    func("ssh_handshake_queue", "Number of SSH connections waiting for handshake capacity.",
         [] { return read(g_sources.handshakeQueue); });
    func("ssh_connections_open", "Number of open TCP connections to the SSH listener.",
         [] { return read(g_sources.sshConnectionsOpen); });
    func("ssh_connections_pre_banner", "Number of SSH connections waiting for a client identification banner.",
         [] { return read(g_sources.sshConnectionsPreBanner); });
    func("ssh_connections_established", "Number of connections that completed the SSH handshake.",
         [] { return read(g_sources.sshConnectionsEstablished); });
    // This figure comes from the shared counts, not from an installed source, so setSources has no
    // effect on it.
    func("ssh_connections_with_active_use", "Number of established SSH connections with an active session or forward.",
         [] { return readCount(collectedCounts().sshConnectionsWithActiveUse); });
    func("ssh_private_tcp_connections", "Number of active direct-tcpip channel bridges.",
         [] { return readCount(collectedCounts().sshPrivateTCPConnections); });
    func("active_http_tunnels", "Number of active HTTP (i.e. not including TCP) tunnels.",
         [] { return read(g_sources.hostRoutes); });
    func("active_tcp_tunnels", "Number of active TCP (i.e. not including HTTP) tunnels.",
         [] { return readCount(collectedCounts().activeTCPTunnels); });
    // Every connection is authenticated, so no anonymous tunnel can exist; exported for dashboards that
    // expect it.
    func("anonymous_http_tunnels", "Number of active anonymous HTTP tunnels.", [] { return 0.0; });

    // These two collectors produce several families each from a single reading, which separate
    // GaugeFunc objects could not do.
    add(std::make_shared<TunnelTrafficCollector>());
    add(std::make_shared<AcmeCollector>());

    // A metric member left out of these two lists could still be changed through its accessor but
    // would not appear in a scrape. The order is free, as Gather sorts by name.
    for (auto g : {pluginAvailable, tcpChToConn, tcpConnToCh, wsChToConn, wsConnToCh, scrapesInFlight}) add(g);
    for (auto c : {pluginCalls, pluginDropped, scrapes, handoffs, handoffFailures}) add(c);
    // The handler's own outcomes are visible from the start, so a rate over them has a baseline.
    for (auto code : {"200", "500", "503"}) scrapes->Add({code}, 0);
  }
};

// The first call builds everything, and the language makes concurrent first calls wait for that
// one construction. Code running inside the ServerMetrics constructor must not call this, or any
// accessor that uses it.
ServerMetrics& all() {
  static ServerMetrics m;
  return m;
}

// "/metrics?x=1" gives "/metrics"; without a '?' find returns npos and substr keeps the whole
// target. The result points into the request, so it is valid only while the request lives and its
// target is unchanged.
std::string_view pathOf(const http::Request& req) {
  std::string_view target = req.target();
  return target.substr(0, target.find('?'));
}

}  // namespace

// One instance for the whole process, kept apart from all(), so touching a count does not build
// the registry.
CollectedCounts& collectedCounts() {
  static CollectedCounts counts;
  return counts;
}

// Each entry is stored on its own, so a scrape running at the same time may mix old and new
// sources. A null entry takes the earlier source away. The callbacks run on the scraping thread,
// possibly several at once, and must stay callable for as long as they are installed.
void setSources(const Sources& sources) {
  g_sources.privateTCPForwards.store(sources.privateTCPForwards);
  g_sources.hostRoutes.store(sources.hostRoutes);
  g_sources.handshakesInProgress.store(sources.handshakesInProgress);
  g_sources.handshakeQueue.store(sources.handshakeQueue);
  g_sources.sshConnectionsOpen.store(sources.sshConnectionsOpen);
  g_sources.sshConnectionsPreBanner.store(sources.sshConnectionsPreBanner);
  g_sources.sshConnectionsEstablished.store(sources.sshConnectionsEstablished);
  g_sources.tunnelTraffic.store(sources.tunnelTraffic);
  g_sources.acme.store(sources.acme);
}

// The registry that "/metrics" serves; a collector added here shows up in the next scrape unless
// one of its names is taken.
Registry& defaultRegistry() { return all().registry; }

// This and the accessors below return references into the static object, so callers may keep them
// instead of asking again.
Gauge& standalonePluginAvailable() { return *all().pluginAvailable; }
Gauge& tcpChToConnCopiers() { return *all().tcpChToConn; }
Gauge& tcpConnToChCopiers() { return *all().tcpConnToCh; }
Gauge& websocketChToConnCopiers() { return *all().wsChToConn; }
Gauge& websocketConnToChCopiers() { return *all().wsConnToCh; }
CounterVec& standalonePluginCalls() { return *all().pluginCalls; }
CounterVec& standalonePluginDropped() { return *all().pluginDropped; }
CounterVec& clusterHandoffs() { return *all().handoffs; }
CounterVec& clusterHandoffFailures() { return *all().handoffFailures; }

asio::awaitable<http::Response> metricsHandler(http::Request& req, const http::RequestInfo&) {
  auto& m = all();
  // Raised before the text is produced, so a scrape counts itself and this gauge reads at least 1
  // in its output.
  m.scrapesInFlight->Inc();
  http::Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, kMetricsContentType);
  res.body() = m.registry.Expose();
  res.keep_alive(req.keep_alive());
  m.scrapesInFlight->Dec();
  // Counted after the body is complete, so a scrape's own success shows only in a later one: the
  // first scrape reports code "200" as 0, the next one, if it follows on, as 1.
  m.scrapes->Inc({"200"});
  co_return res;
}

http::Handler NewMonitoringHandler() {
  return [](http::Request& req, const http::RequestInfo& info) -> asio::awaitable<http::Response> {
    // The view refers to req, which therefore has to outlive the awaits below, including the one
    // that hands part of the path to servePprof.
    const std::string_view path = pathOf(req);
    if (path == "/metrics") co_return co_await metricsHandler(req, info);
    constexpr std::string_view kPprof = kPprofIndexPath;
    // A subtree is served below its slash; the bare name sends the client there.
    if (path == kPprof.substr(0, kPprof.size() - 1)) {
      // "/debug/pprof" is sent to "/debug/pprof/", so that relative links on the index page
      // resolve below the slash.
      auto res = http::TextResponse(req, bhttp::status::moved_permanently, "Moved Permanently");
      res.set(bhttp::field::location, kPprof);
      co_return res;
    }
    // The remainder after the prefix names the page: "/debug/pprof/profile" passes "profile", and
    // the bare "/debug/pprof/" passes an empty name.
    if (path.starts_with(kPprof)) {
      if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
        auto res = http::TextResponse(req, bhttp::status::method_not_allowed, "Method Not Allowed");
        // HTTP requires a 405 answer to list the permitted methods in Allow.
        res.set(bhttp::field::allow, "GET, HEAD");
        co_return res;
      }
      // The name carries no query, since pathOf cut it off; servePprof gets req as well and can
      // read parameters such as "seconds" there.
      co_return co_await servePprof(req, path.substr(kPprof.size()));
    }
    // Matching is exact outside the profiling subtree, so "/metrics/" ends up here too.
    co_return http::TextResponse(req, bhttp::status::not_found, "404 page not found");
  };
}

}  // namespace sshtunnel::metrics
