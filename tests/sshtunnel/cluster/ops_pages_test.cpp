#include "sshtunnel/cluster/ops_pages.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sshtunnel::IdentityViewPage;
using sshtunnel::TunnelViewPage;
using sshtunnel::standaloneIdentityView;
using sshtunnel::standaloneTunnelView;
namespace cluster = sshtunnel::cluster;

// A node's page: its ids and its next cursor (the page's last id when that node has more).
struct NodePage {
  std::vector<std::string> ids;
  bool more = false;
};

TunnelViewPage tunnelPage(const NodePage& node, const std::string& node_name) {
  TunnelViewPage page;
  for (const auto& id : node.ids) {
    standaloneTunnelView v;
    v.Tunnel.ID = id;
    v.Tunnel.Endpoint = node_name;
    page.items.push_back(v);
  }
  if (node.more) page.next = node.ids.back();
  return page;
}

struct MergeCase {
  const char* name;
  std::vector<NodePage> nodes;
  std::size_t limit;
  std::vector<std::string> want_ids;
  std::string want_next;
};

TEST(OpsPages, MergesNodesPagesIntoOnePage) {
  const std::vector<MergeCase> cases = {
      {"every node empty", {{}, {}, {}}, 10, {}, ""},
      {"one node empty", {{{"a", "b"}, true}, {}}, 2, {"a", "b"}, "b"},
      {"interleaved, the merge leaves some over", {{{"a", "c"}, false}, {{"b", "d"}, false}}, 2, {"a", "b"}, "b"},
      {"all fit", {{{"a"}, false}, {{"b"}, false}, {}}, 3, {"a", "b"}, ""},
      {"exactly full and a node has more", {{{"a", "b"}, true}, {}}, 2, {"a", "b"}, "b"},
      {"a node with more beyond a shorter merge", {{{"x"}, true}, {{"a"}, false}}, 1, {"a"}, "a"},
      {"an id on two nodes counts once", {{{"a", "b"}, false}, {{"b", "c"}, false}}, 3, {"a", "b", "c"}, ""},
      {"byte order, not letter order", {{{"a", "\xc3\xa9"}, false}, {{"B", "Z"}, false}}, 4,
       {"B", "Z", "a", "\xc3\xa9"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<TunnelViewPage> pages;
    for (std::size_t i = 0; i < c.nodes.size(); ++i) pages.push_back(tunnelPage(c.nodes[i], "node" + std::to_string(i)));
    const auto merged = cluster::MergeTunnelPages(std::move(pages), c.limit);
    std::vector<std::string> ids;
    for (const auto& v : merged.items) ids.push_back(v.Tunnel.ID);
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(merged.next, c.want_next) << c.name;
  }
}

TEST(OpsPages, TheFirstNodesTunnelWinsATie) {
  std::vector<TunnelViewPage> pages = {tunnelPage({{"t"}, false}, "here"), tunnelPage({{"t"}, false}, "there")};
  const auto merged = cluster::MergeTunnelPages(std::move(pages), 10);
  ASSERT_EQ(merged.items.size(), 1u);
  EXPECT_EQ(merged.items[0].Tunnel.Endpoint, "here");
}

TEST(OpsPages, AnIdentityOnSeveralNodesIsOneEntryWithSums) {
  auto identity = [](const std::string& id, std::int64_t connections, std::int64_t tunnels, std::uint64_t bytes) {
    standaloneIdentityView v;
    v.Identity.ID = id;
    v.Identity.Label = "label of " + id;
    v.Connections = connections;
    v.Tunnels = tunnels;
    v.Traffic.bytesToService = bytes;
    v.Traffic.openConnections = 1;
    return v;
  };
  std::vector<IdentityViewPage> pages = {
      {{identity("plugin:a", 1, 2, 10), identity("plugin:b", 1, 0, 0)}, "plugin:b"},
      {{identity("plugin:a", 2, 3, 5)}, ""},
  };
  const auto merged = cluster::MergeIdentityPages(std::move(pages), 1);
  ASSERT_EQ(merged.items.size(), 1u);
  const auto& a = merged.items[0];
  EXPECT_EQ(a.Identity.ID, "plugin:a");
  EXPECT_EQ(a.Identity.Label, "label of plugin:a");
  EXPECT_EQ(a.Connections, 3);
  EXPECT_EQ(a.Tunnels, 5);
  EXPECT_EQ(a.Traffic.bytesToService, 15u);
  EXPECT_EQ(a.Traffic.openConnections, 2);
  EXPECT_EQ(merged.next, "plugin:a");
}

TEST(OpsPages, ViewsCrossTheWireUnchanged) {
  standaloneTunnelView v;
  auto& t = v.Tunnel;
  t.ID = "0123abcd";
  t.Identity = {"standalone:SHA256:x", "SHA256:x", "alice"};
  t.Protocol = "http";
  t.Endpoint = "http://web.example.com";
  t.RequestedAddress = "web";
  t.RequestedPort = 80;
  t.ResolvedAddress = "web.example.com";
  t.ResolvedPort = 80;
  t.RemoteIP = "192.0.2.1";
  t.ClientVersion = "SSH-2.0-OpenSSH_9.2";
  t.SSHUser = "alice";
  t.StartedAt = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  t.Proxy = {"internal.example", true, {"X-One"}, {"Cookie", "X-Two"}};
  v.Traffic = {1, 2, 3, 4};
  auto back = cluster::TunnelViewFromWire(cluster::TunnelViewToWire(v));
  ASSERT_TRUE(back) << back.error().message();
  // The wire form of what came back is the same text: every field made the trip.
  EXPECT_EQ(boost::json::serialize(cluster::TunnelViewToWire(*back)), boost::json::serialize(cluster::TunnelViewToWire(v)));
  EXPECT_EQ(back->Tunnel.StartedAt, t.StartedAt);

  standaloneIdentityView identity;
  identity.Identity = t.Identity;
  identity.Connections = 2;
  identity.Tunnels = 3;
  identity.Traffic = {5, 6, 7, 8};
  auto identityBack = cluster::IdentityViewFromWire(cluster::IdentityViewToWire(identity));
  ASSERT_TRUE(identityBack);
  EXPECT_EQ(boost::json::serialize(cluster::IdentityViewToWire(*identityBack)),
            boost::json::serialize(cluster::IdentityViewToWire(identity)));
}

TEST(OpsPages, AMalformedAnswerNamesItsField) {
  standaloneTunnelView v;
  auto wire = cluster::TunnelViewToWire(v);
  wire.as_object()["requested_port"] = "eighty";
  auto bad = cluster::TunnelViewFromWire(wire);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("requested_port"), std::string::npos) << bad.error().message();
  wire = cluster::TunnelViewToWire(v);
  wire.as_object()["proxy"].as_object().erase("https_only");
  bad = cluster::TunnelViewFromWire(wire);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("proxy.https_only"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(cluster::IdentityViewFromWire(boost::json::value("not an object")));
}

}  // namespace
