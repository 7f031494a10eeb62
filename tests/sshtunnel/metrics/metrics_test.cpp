/*
 * Checks the metrics text from number formatting and escaping, through a registry, up to the HTTP
 * handler that serves it. The registry tests build a registry of their own and can therefore state
 * exact output. The server tests use process-wide metrics instead: Scrape runs a request through
 * the handler on a local io_context, and Read picks one sample out of the returned body. Because
 * that state outlives a test, values are compared with an earlier scrape where needed, and gauges
 * that a test raises are put back before it ends.
 */
#include "sshtunnel/metrics/registry.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace metrics = sshtunnel::metrics;
namespace bhttp = boost::beast::http;

// Whole numbers of ten digits must print in full and without an exponent, and 1714087512.86 must
// keep its fraction, which a stream's default precision of six digits would lose. Very small and
// very large values do take an exponent, and the infinities and NaN have fixed spellings.
TEST(MetricsFormat, Values) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {12345344, "12345344"},
      {1714087512, "1714087512"},
      {1714087512.86, "1714087512.86"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::formatValue(c.in), c.out) << c.out;
}

// A label value is returned with its surrounding quotes, so a quote inside it has to be escaped
// along with backslash and newline. Help text stands unquoted to the end of its line, so a quote
// stays as it is there, but a raw newline would still break the line format.
TEST(MetricsFormat, Escaping) {
  EXPECT_EQ(metrics::escapeLabelValue("plain"), "\"plain\"");
  EXPECT_EQ(metrics::escapeLabelValue("a\\b\"c\nd"), "\"a\\\\b\\\"c\\nd\"");
  EXPECT_EQ(metrics::escapeHelp("quote \" stays, a\\b\nc"), "quote \" stays, a\\\\b\\nc");
}

// The whole exposition of a small registry: families sorted by name whatever the registration order,
// label pairs sorted by name, series sorted by their values in label-name order, and a labelled family absent until its first
// increment.
TEST(MetricsRegistry, ExpositionText) {
  metrics::Registry r;
  auto gauge = std::make_shared<metrics::Gauge>("b_gauge", "A gauge.");
  auto counter = std::make_shared<metrics::Counter>("a_total", "A counter\nwith two lines.");
  auto func = std::make_shared<metrics::GaugeFunc>("c_read", "Read at collection.", [] { return 2.5; });
  // The label names are deliberately out of alphabetical order. Values passed to Inc and Add
  // follow this declared order, so {"aa", "x"} means z="aa" and a="x", while the exposition prints
  // a before z.
  auto vec = std::make_shared<metrics::CounterVec>("d_calls_total", "Calls.", std::vector<std::string>{"z", "a"});
  const std::vector<std::shared_ptr<metrics::Collector>> all{gauge, counter, func, vec};
  for (const auto& c : all) ASSERT_TRUE(r.Register(c).has_value());

  // The gauge ends at 10 + 1 - 1 - 1 = 9 and the counter at 1 + 2 = 3.
  gauge->Set(10);
  gauge->Inc();
  gauge->Dec();
  gauge->Dec();
  counter->Inc();
  counter->Add(2);
  counter->Add(-5);  // ignored: counters never go down

  EXPECT_EQ(r.Expose(),
            "# HELP a_total A counter\\nwith two lines.\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b_gauge A gauge.\n"
            "# TYPE b_gauge gauge\n"
            "b_gauge 9\n"
            "# HELP c_read Read at collection.\n"
            "# TYPE c_read gauge\n"
            "c_read 2.5\n");

  // The first and third calls name the same pair of values, so they must add up to 2 in one series
  // and not make two.
  EXPECT_TRUE(vec->Inc({"zz", "q\"uote"}));
  EXPECT_TRUE(vec->Add({"aa", "x"}, 2));
  EXPECT_TRUE(vec->Inc({"zz", "q\"uote"}));
  // The family has two labels, so a single value is refused through the return value. The exact
  // tail compared below also shows that the refused call left no series behind.
  EXPECT_FALSE(vec->Inc({"only-one"})) << "wrong number of label values";
  EXPECT_FALSE(vec->Value({"only-one"}).has_value());
  EXPECT_EQ(vec->Value({"zz", "q\"uote"}), 2.0);

  const std::string text = r.Expose();
  // Sorting goes by a first, so q"uote precedes x. Sorting by the declared order would compare aa
  // with zz and put the two lines the other way round.
  const std::string tail =
      "# HELP d_calls_total Calls.\n"
      "# TYPE d_calls_total counter\n"
      "d_calls_total{a=\"q\\\"uote\",z=\"zz\"} 2\n"
      "d_calls_total{a=\"x\",z=\"aa\"} 2\n";
  // Without this check a shorter text would make the unsigned subtraction wrap, and substr would
  // throw instead of giving a readable failure.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(MetricsRegistry, RefusesDuplicateNames) {
  metrics::Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<metrics::Gauge>("x", "first")).has_value());
  // The second collector is of another type, which shows that the name alone decides whether it is
  // a duplicate.
  auto again = r.Register(std::make_shared<metrics::Counter>("x", "second"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "register metrics: duplicate metric name \"x\"");
  EXPECT_FALSE(r.Register(nullptr).has_value());
  EXPECT_EQ(r.Expose(), "# HELP x first\n# TYPE x gauge\nx 0\n") << "the refused collector is not served";
}

TEST(MetricsRegistry, ProcessMetrics) {
  metrics::Registry r;
  ASSERT_TRUE(r.Register(metrics::NewProcessCollector()).has_value());
  const auto families = r.Gather();
  std::map<std::string, double> got;
  // at(0) throws if a family has no sample, so an empty family fails the test here instead of
  // causing a read out of bounds.
  for (const auto& f : families) got[f.name] = f.samples.at(0).value;
  for (auto name : {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                    "process_resident_memory_bytes", "process_start_time_seconds", "process_virtual_memory_bytes"}) {
    // Presence is asserted first because got[name] in the checks below would quietly insert 0 for
    // a missing family.
    ASSERT_TRUE(got.count(name)) << name;
  }
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GT(got["process_max_fds"], 0);
  EXPECT_GT(got["process_resident_memory_bytes"], 0);
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  const double now = static_cast<double>(std::time(nullptr));
  // The extra second allows for std::time counting whole seconds. The lower bound of one day
  // rejects a start time that is left at 0 or counted from boot instead of from the epoch.
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  EXPECT_GT(got["process_start_time_seconds"], now - 24 * 3600);
  EXPECT_NE(r.Expose().find("# HELP process_open_fds Number of open file descriptors.\n"
                            "# TYPE process_open_fds gauge\n"),
            std::string::npos);
}

// The server's registry is process-wide: tests read it relative to what earlier tests left behind, and
// only the test that needs the plugin families absent at first creates their series.
class ServerMetricsTest : public ::testing::Test {
 protected:
  using http_response = sshtunnel::http::Response;

  // Serves one request and returns the response. co_spawn only queues the coroutine, and run()
  // then drives it on this thread until no work is left, so get() does not block and rethrows
  // whatever the handler threw. The request and the handler are locals that outlive the coroutine,
  // which may therefore refer to them. The 11 stands for HTTP/1.1.
  http_response Scrape(const std::string& target = "/metrics", bhttp::verb method = bhttp::verb::get) {
    sshtunnel::http::Request req(method, target, 11);
    auto handler = metrics::NewMonitoringHandler();
    auto f = asio::co_spawn(io_, handler(req, {}), asio::use_future);
    // Once run() has used up its work the io_context is stopped. Without restart() a second Scrape
    // in the same test would return from run() at once and then wait forever in get().
    io_.restart();
    io_.run();
    return f.get();
  }
  // The value of one unlabelled sample line, or NaN when it is absent.
  static double Read(const std::string& text, const std::string& series) {
    // The newline in front and the space behind make the name match a whole sample line, so it is
    // found neither inside a longer name nor in a HELP or TYPE line. A labelled series can be read
    // too if its braces are passed as part of the name.
    const std::string prefix = "\n" + series + " ";
    auto at = text.find(prefix);
    // NaN is unequal to everything, itself included, so an EXPECT_EQ on an absent series fails and
    // cannot be mistaken for a reading of 0.
    if (at == std::string::npos) return std::nan("");
    return std::stod(text.substr(at + prefix.size()));
  }

  asio::io_context io_;
};

TEST_F(ServerMetricsTest, ExportsEveryServerMetric) {
  auto res = Scrape();
  ASSERT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = res.body();

  const struct {
    const char* name;
    const char* help;
  } gauges[] = {
      {"active_tunnels", "Number of active SSH tunnels."},
      {"ssh_handshakes_in_progress", "Number of SSH handshakes currently consuming handshake capacity."},
      {"ssh_handshake_queue", "Number of SSH connections waiting for handshake capacity."},
      {"ssh_connections_open", "Number of open TCP connections to the SSH listener."},
      {"ssh_connections_pre_banner", "Number of SSH connections waiting for a client identification banner."},
      {"ssh_connections_established", "Number of connections that completed the SSH handshake."},
      {"ssh_connections_with_active_use", "Number of established SSH connections with an active session or forward."},
      {"ssh_private_tcp_connections", "Number of active direct-tcpip channel bridges."},
      {"active_http_tunnels", "Number of active HTTP (i.e. not including TCP) tunnels."},
      {"active_tcp_tunnels", "Number of active TCP (i.e. not including HTTP) tunnels."},
      {"anonymous_http_tunnels", "Number of active anonymous HTTP tunnels."},
      {"zelvio_standalone_plugin_available", "Whether the configured standalone plugin process is available."},
  };
  for (const auto& g : gauges) {
    // The block runs on into the sample line as far as the space before the value. One search thus
    // checks the help, the type and that a sample follows directly, while leaving the value open.
    const std::string block = std::string("# HELP ") + g.name + " " + g.help + "\n# TYPE " + g.name + " gauge\n" +
                              g.name + " ";
    EXPECT_NE(text.find(block), std::string::npos) << g.name;
  }
  for (auto name : {"tcp_ch_to_conn_copiers", "tcp_conn_to_ch_copiers", "websocket_ch_to_conn_copiers",
                    "websocket_conn_to_ch_copiers", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n"), std::string::npos) << name;
  }
  for (auto name : {"anonymous_http_tunnels", "websocket_ch_to_conn_copiers", "websocket_conn_to_ch_copiers",
                    "zelvio_standalone_plugin_available"}) {
    // These are expected at exactly 0, so a test in the same program that raises one of them has
    // to lower it again.
    EXPECT_EQ(Read(text, name), 0) << name;
  }
  // The two absence checks have to come before the Inc calls further down, which create these
  // series.
  EXPECT_EQ(text.find("zelvio_standalone_plugin_calls_total"), std::string::npos) << "no series before a call";
  EXPECT_EQ(text.find("zelvio_standalone_plugin_dropped_total"), std::string::npos) << "no series before a drop";

  // Families come sorted by name.
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The cluster's hand-off counters appear with their first series, which the cluster tests of this
    // program may already have made; a single server never has them.
    if (line.starts_with("# TYPE cluster_handoff")) continue;
    // The prefix is 7 characters long, so the name runs from position 7 to the next space: "# TYPE
    // x gauge" has that space at 8 and gives the 1 character "x".
    if (line.starts_with("# TYPE ")) names.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // 11 read at collection, 5 changed directly, 6 about the process, 2 about the handler, 2 tunnel traffic
  // totals.
  EXPECT_EQ(names.size(), 26u);

  // The plugin families appear with their first series.
  ASSERT_TRUE(metrics::standalonePluginCalls().Inc({"auth.check", "allowed"}));
  ASSERT_TRUE(metrics::standalonePluginDropped().Inc({"outbound"}));
  const std::string after = Scrape().body();
  // The 1 is exact, so it also relies on nothing earlier in the process having counted the same
  // label values.
  EXPECT_NE(after.find("# HELP zelvio_standalone_plugin_calls_total Standalone plugin calls by event and result.\n"
                       "# TYPE zelvio_standalone_plugin_calls_total counter\n"
                       "zelvio_standalone_plugin_calls_total{event=\"auth.check\",result=\"allowed\"} 1\n"),
            std::string::npos);
  EXPECT_NE(after.find("# HELP zelvio_standalone_plugin_dropped_total Standalone plugin messages dropped from "
                       "bounded queues.\n"
                       "# TYPE zelvio_standalone_plugin_dropped_total counter\n"
                       "zelvio_standalone_plugin_dropped_total{direction=\"outbound\"} 1\n"),
            std::string::npos);
}

TEST_F(ServerMetricsTest, ReadsOwnersAtCollection) {
  // Static storage lets the source lambda below use the counter without capturing it, and keeps
  // the counter alive for as long as the source is installed.
  static std::atomic<std::int64_t> open{0};
  auto& counts = metrics::collectedCounts();
  const std::string start = Scrape().body();
  // The TCP tunnel count is changed in place and may not start at 0, so it is checked as a
  // difference. The values read through sources are replaced outright and can be checked as they
  // are.
  const double tcp0 = Read(start, "active_tcp_tunnels");
  open += 3;
  counts.activeTCPTunnels += 2;
  metrics::Sources sources;
  // The sources return different numbers, so a value exported under the wrong name would show: 4
  // belongs to active_tunnels, 5 to active_http_tunnels, 6 to the handshake queue and 3 to the
  // open connections.
  sources.privateTCPForwards = [] { return std::int64_t{4}; };
  sources.hostRoutes = [] { return std::int64_t{5}; };
  sources.handshakeQueue = [] { return std::int64_t{6}; };
  sources.sshConnectionsOpen = [] { return open.load(); };
  metrics::setSources(sources);
  metrics::tcpChToConnCopiers().Inc();
  metrics::standalonePluginAvailable().Set(1);

  const std::string text = Scrape().body();
  EXPECT_EQ(Read(text, "ssh_connections_open"), 3);
  EXPECT_EQ(Read(text, "active_tcp_tunnels"), tcp0 + 2);
  EXPECT_EQ(Read(text, "active_tunnels"), 4);
  EXPECT_EQ(Read(text, "active_http_tunnels"), 5);
  EXPECT_EQ(Read(text, "ssh_handshake_queue"), 6);
  EXPECT_EQ(Read(text, "tcp_ch_to_conn_copiers"), 1);
  EXPECT_EQ(Read(text, "zelvio_standalone_plugin_available"), 1);
  open -= 1;
  EXPECT_EQ(Read(Scrape().body(), "ssh_connections_open"), 2) << "read again at each scrape";

  // Everything is put back before the last scrape, since the metrics outlive this test and
  // ExportsEveryServerMetric expects the plugin gauge at 0.
  counts.activeTCPTunnels -= 2;
  metrics::setSources({});
  metrics::tcpChToConnCopiers().Dec();
  metrics::standalonePluginAvailable().Set(0);
  const std::string after = Scrape().body();
  EXPECT_EQ(Read(after, "ssh_connections_open"), 0) << "an uninstalled source reads 0";
  EXPECT_EQ(Read(after, "active_tunnels"), 0);
}

// A scrape counts itself after answering, and the handler's outcomes exist from the start.
TEST_F(ServerMetricsTest, HandlerCountsItsScrapes) {
  // The first body does not yet include its own scrape, but the second one does: if the first
  // reads 5, the second reads 6. Scrape makes a new handler for each request, so this also shows
  // that the count is shared between handlers.
  const double before = Read(Scrape().body(), "promhttp_metric_handler_requests_total{code=\"200\"}");
  const std::string text = Scrape().body();
  EXPECT_EQ(Read(text, "promhttp_metric_handler_requests_total{code=\"200\"}"), before + 1);
  EXPECT_EQ(Read(text, "promhttp_metric_handler_requests_total{code=\"500\"}"), 0);
  EXPECT_EQ(Read(text, "promhttp_metric_handler_requests_in_flight"), 1) << "the scrape being served";
}

// A query string does not affect which route is found, and /metricsx shows that /metrics is not
// matched as a mere prefix. The metrics page answers POST as well, while a known debug page
// refuses it with 405, as distinct from the 404 for an unknown path.
TEST_F(ServerMetricsTest, MonitoringRoutes) {
  const struct {
    const char* target;
    bhttp::verb method;
    bhttp::status status;
  } cases[] = {
      {"/metrics", bhttp::verb::post, bhttp::status::ok},
      {"/metrics?x=1", bhttp::verb::get, bhttp::status::ok},
      {"/debug/pprof/", bhttp::verb::get, bhttp::status::ok},
      {"/debug/pprof/cmdline", bhttp::verb::head, bhttp::status::ok},
      {"/debug/pprof/status", bhttp::verb::get, bhttp::status::ok},
      {"/debug/pprof/cmdline", bhttp::verb::post, bhttp::status::method_not_allowed},
      {"/debug/pprof/nonesuch", bhttp::verb::get, bhttp::status::not_found},
      {"/metricsx", bhttp::verb::get, bhttp::status::not_found},
      {"/", bhttp::verb::get, bhttp::status::not_found},
  };
  for (const auto& c : cases) {
    auto res = Scrape(c.target, c.method);
    EXPECT_EQ(res.result(), c.status) << c.target << " " << bhttp::to_string(c.method);
  }
  auto notFound = Scrape("/admin");
  EXPECT_EQ(notFound.body(), "404 page not found\n");
  // A refused method has to come back with an Allow header naming the methods that the page does
  // accept.
  auto refused = Scrape("/debug/pprof/", bhttp::verb::delete_);
  EXPECT_EQ(refused[bhttp::field::allow], "GET, HEAD");
}

}  // namespace
