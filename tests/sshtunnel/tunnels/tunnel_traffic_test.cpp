/*
 * Checks that the process-wide traffic totals add up per tunnel kind and keep their values after
 * the counting objects are destroyed. Each reading goes through the metrics registry. The totals
 * are shared by the whole process, so the test takes a reading first and compares only differences
 * from it.
 */
#include "sshtunnel/tunnels/tunnel_traffic.h"

#include "sshtunnel/metrics/server_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace metrics = sshtunnel::metrics;
using sshtunnel::ssh2::TunnelTraffic;

// The exported totals, by series ("tunnel_traffic_bytes_total{direction,protocol}" and
// "tunnel_connections_total{protocol}"), as a scrape sees them.
std::map<std::string, double> totals() {
  metrics::Sources sources;
  sources.tunnelTraffic = &sshtunnel::ssh2::tunnelTrafficTotals;
  metrics::setSources(sources);
  std::map<std::string, double> out;
  for (const auto& family : metrics::defaultRegistry().Gather()) {
    if (family.name != "tunnel_traffic_bytes_total" && family.name != "tunnel_connections_total") continue;
    EXPECT_EQ(family.type, metrics::Type::Counter) << family.name;
    for (const auto& sample : family.samples) {
      std::string key = family.name;
      // Labels are appended in the order the sample gives them, which yields keys such as
      // "tunnel_connections_total protocol=http".
      for (const auto& [name, value] : sample.labels) key += " " + name + "=" + value;
      out[key] = sample.value;
    }
  }
  return out;
}

std::map<std::string, double> minus(std::map<std::string, double> after, const std::map<std::string, double>& before) {
  // at() throws for a series that was absent before, so one that first appears later fails the
  // test instead of passing as a difference.
  for (auto& [key, value] : after) value -= before.at(key);
  return after;
}

TEST(TunnelTraffic, TotalsCountEveryKindAndOutliveTheirForwards) {
  const auto before = totals();
  // Three kinds times two byte directions plus one connection count gives 3 * (2 + 1) = 9.
  ASSERT_EQ(before.size(), 9u) << "two directions and a connection count for each of three kinds, from the start";

  auto http = std::make_unique<TunnelTraffic>();
  auto alias = std::make_unique<TunnelTraffic>();
  auto unstarted = std::make_unique<TunnelTraffic>();
  http->setKind("http");
  http->setKind("tcp");  // the kind is settled once
  alias->setKind("private-tcp");
  // An unknown name leaves the kind unset, so the 100 and 7 bytes counted below must show up in no
  // series.
  unstarted->setKind("no such kind");
  for (auto* t : {http.get(), alias.get(), unstarted.get()}) {
    t->connectionOpened();
    t->bytesToService += 100;
    t->bytesToVisitor += 7;
  }
  http->connectionOpened();
  http->connectionClosed();

  auto live = minus(totals(), before);
  // The tcp rows stay at zero, which shows that the second setKind on http was ignored.
  const std::map<std::string, double> want = {
      {"tunnel_connections_total protocol=http", 2},
      {"tunnel_connections_total protocol=private-tcp", 1},
      {"tunnel_connections_total protocol=tcp", 0},
      {"tunnel_traffic_bytes_total direction=to_service protocol=http", 100},
      {"tunnel_traffic_bytes_total direction=to_service protocol=private-tcp", 100},
      {"tunnel_traffic_bytes_total direction=to_service protocol=tcp", 0},
      {"tunnel_traffic_bytes_total direction=to_visitor protocol=http", 7},
      {"tunnel_traffic_bytes_total direction=to_visitor protocol=private-tcp", 7},
      {"tunnel_traffic_bytes_total direction=to_visitor protocol=tcp", 0},
  };
  EXPECT_EQ(live, want);

  const auto snap = http->snapshot();
  // Two connections were opened and one closed: the open count drops to 1 while the running count
  // stays at 2.
  EXPECT_EQ(snap.openConnections, 1);
  EXPECT_EQ(snap.connections, 2u);

  // Ended forwards leave their counts behind: a counter never goes down.
  http.reset();
  alias.reset();
  unstarted.reset();
  EXPECT_EQ(minus(totals(), before), want);
}

}  // namespace
