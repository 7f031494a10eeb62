/*
 * Checks the bookkeeping of live tunnels and connections: places reserved under a limit, records
 * listed and cancelled, and a view that joins both by identity. A reservation or a tracked
 * connection hands back a function that undoes it, and the counts fall only when that function is
 * called. Disconnecting merely calls the stored callbacks; an entry stays until its owner removes
 * it. The tests therefore check the callbacks and the remaining entries separately.
 */
#include "sshtunnel/tunnels/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using sshtunnel::standaloneTunnelRecord;

TEST(TunnelLimiter, LimitCountsAndIdempotentRelease) {
  sshtunnel::standaloneTunnelLimiter limiter;
  auto a = limiter.reserveIdentity("id", 2);
  auto b = limiter.reserveIdentity("id", 2);
  ASSERT_TRUE(a && b);
  auto c = limiter.reserveIdentity("id", 2);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "identity tunnel limit reached (2)");
  (*a)();
  (*a)();  // a second call frees nothing more
  // Two places were held and one release ran twice: 2 - 1 = 1. Counting the second call would give
  // 0 and let a third tunnel in.
  EXPECT_EQ(limiter.count("id"), 1);
  auto d = limiter.reserveIdentity("id", 2);
  ASSERT_TRUE(d.has_value());
  // The new reservation took the freed place, so the identity is at 2 of 2 again.
  EXPECT_FALSE(limiter.reserveIdentity("id", 2).has_value());

  // Without a limit reservations still count, so a later limit sees them.
  auto u1 = limiter.reserveIdentity("other", 0);
  auto u2 = limiter.reserveIdentity("other", 0);
  ASSERT_TRUE(u1 && u2);
  EXPECT_EQ(limiter.count("other"), 2);
  // A limit of 0 means no limit, yet both reservations were counted, so a limit of 2 is already
  // reached.
  EXPECT_FALSE(limiter.reserveIdentity("other", 2).has_value());
  (*u1)();
  (*u2)();
  (*b)();
  (*d)();
  // Reaching zero also shows that the refused reservations left nothing behind in the counts.
  EXPECT_EQ(limiter.count("other"), 0);
  EXPECT_EQ(limiter.count("id"), 0);
}

TEST(TunnelLimiter, ExactUnderConcurrency) {
  // Many threads race for 5 places: exactly 5 win, whatever the interleaving.
  sshtunnel::standaloneTunnelLimiter limiter;
  std::atomic<int> won{0};
  // Sized before the threads start, and each thread writes only its own element, so the vector
  // needs no lock and never moves its storage.
  std::vector<std::function<void()>> releases(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      if (auto r = limiter.reserveIdentity("racer", 5)) {
        ++won;
        releases[i] = std::move(*r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 5);
  EXPECT_EQ(limiter.count("racer"), 5);
  // The losers' elements are still empty functions, and calling an empty std::function throws,
  // hence the check.
  for (auto& r : releases) {
    if (r) r();
  }
  EXPECT_EQ(limiter.count("racer"), 0);
}

TEST(TunnelLimiter, ReleaseWhenDone) {
  int released = 0;
  // With no completion to wait for, the release runs at once and there is nothing to relay.
  EXPECT_FALSE(sshtunnel::releaseStandaloneTunnelWhenDone(std::nullopt, [&] { ++released; }).has_value());
  EXPECT_EQ(released, 1);

  async::Completion done;
  auto relayed = sshtunnel::releaseStandaloneTunnelWhenDone(done, [&] { ++released; });
  ASSERT_TRUE(relayed.has_value());
  // The release now hangs on the completion, so the count stays at 1 until done fires.
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(relayed->fired());
  done.fire();
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(relayed->fired());
}

// Builds a record with just the fields the registry tests look at. Cancel stays empty unless
// given, which suits tests that never disconnect the record.
standaloneTunnelRecord record(const std::string& id, const std::string& identity, std::function<void()> cancel = {}) {
  standaloneTunnelRecord r;
  r.Tunnel.ID = id;
  r.Tunnel.Identity.ID = identity;
  r.Cancel = std::move(cancel);
  return r;
}

TEST(TunnelRegistry, ListPagesByCursor) {
  sshtunnel::standaloneTunnelRegistry reg;
  // Added out of order, so the sorted pages below are the registry's doing.
  for (auto id : {"d4", "a1", "e5", "c3", "b2"}) reg.add(record(id, "u"));
  EXPECT_EQ(reg.count(), 5);
  // The cursor is an exclusive lower bound and need not be an existing ID: "c0" starts at "c3".
  // The next cursor is the page's last ID while more records follow, and empty otherwise, even
  // when the page is exactly full, as with 5 of 5.
  const struct {
    std::string cursor;
    std::size_t limit;
    std::vector<std::string> ids;
    std::string next;
  } cases[] = {
      {"", 2, {"a1", "b2"}, "b2"},
      {"b2", 2, {"c3", "d4"}, "d4"},
      {"d4", 2, {"e5"}, ""},
      {"c0", 10, {"c3", "d4", "e5"}, ""},
      {"z", 10, {}, ""},
      {"", 5, {"a1", "b2", "c3", "d4", "e5"}, ""},
  };
  for (const auto& c : cases) {
    auto [page, next] = reg.list(c.cursor, c.limit);
    std::vector<std::string> ids;
    for (const auto& t : page) ids.push_back(t.ID);
    EXPECT_EQ(ids, c.ids) << "cursor " << c.cursor;
    EXPECT_EQ(next, c.next) << "cursor " << c.cursor;
  }
}

TEST(TunnelRegistry, DisconnectCallsCancelOutsideTheLock) {
  sshtunnel::standaloneTunnelRegistry reg;
  int cancelled = 0;
  // A cancel that removes its own record, as a forward's end actions do.
  for (auto id : {"t1", "t2", "t3"}) {
    // The callback comes back into the registry on the same thread, so it must run with the lock
    // released and with no iteration over the records under way, since it erases one.
    reg.add(record(id, "alice", [&reg, &cancelled, id = std::string(id)] {
      ++cancelled;
      reg.remove(id);
    }));
  }
  reg.add(record("t4", "bob", [&cancelled] { ++cancelled; }));
  EXPECT_FALSE(reg.disconnectTunnel("nope"));
  EXPECT_EQ(cancelled, 0);
  // Only alice's three records match; t4 belongs to bob and is the one left in the count.
  EXPECT_EQ(reg.disconnectIdentity("alice"), 3);
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(reg.count(), 1);
  EXPECT_TRUE(reg.disconnectTunnel("t4"));
  EXPECT_EQ(cancelled, 4);
  EXPECT_EQ(reg.count(), 1) << "the record leaves only when the forward's end runs";
  // The first removal hands the record over and the second finds nothing, so end actions that run
  // twice can tell.
  ASSERT_TRUE(reg.remove("t4").has_value());
  EXPECT_FALSE(reg.remove("t4").has_value());
}

TEST(ConnectionTable, DisconnectsAnIdentitysConnections) {
  sshtunnel::ConnectionTable table;
  sshtunnel::standaloneAuthSession alice{{"plugin:alice", "", "Alice"}, 0};
  sshtunnel::standaloneAuthSession bob{{"plugin:bob", "", "Bob"}, 0};
  int closed = 0;
  auto u1 = table.track(alice, [&] { ++closed; });
  auto u2 = table.track(alice, [&] { ++closed; });
  auto u3 = table.track(bob, [&] { ++closed; });
  // Both callbacks run but both entries stay, because neither untrack function has been called
  // yet.
  EXPECT_EQ(table.disconnectIdentity("plugin:alice"), 2);
  EXPECT_EQ(closed, 2);
  u1();
  // u1 took one entry out, so one of alice's two is left to be called again.
  EXPECT_EQ(table.disconnectIdentity("plugin:alice"), 1);
  u2();
  u3();
  EXPECT_EQ(table.disconnectIdentity("plugin:alice"), 0);
  EXPECT_EQ(table.count(), 0);
}

// The identities view joins the connection table with the registry: one row per identity with anything
// live, tunnels' traffic summed, paged like the tunnel list.
TEST(IdentityView, JoinsConnectionsAndTunnelsAndPages) {
  sshtunnel::TunnelState state;
  auto& reg = state.registry;
  sshtunnel::standaloneAuthSession alice{{"plugin:alice", "SHA256:a", "Alice"}, 0};
  sshtunnel::standaloneAuthSession bob{{"plugin:bob", "SHA256:b", "Bob"}, 0};
  auto u1 = state.connections.track(alice, [] {});
  auto u2 = state.connections.track(alice, [] {});
  auto u3 = state.connections.track(bob, [] {});
  std::vector<std::shared_ptr<sshtunnel::ssh2::TunnelTraffic>> traffic;
  // Adds a tunnel whose counters are already set. The record shares the traffic object, and the
  // connection opened here is never closed, so each tunnel shows one open connection.
  auto add = [&](const char* id, const sshtunnel::standalonePluginIdentity& who, std::uint64_t in, std::uint64_t out) {
    auto t = std::make_shared<sshtunnel::ssh2::TunnelTraffic>();
    t->bytesToService += in;
    t->bytesToVisitor += out;
    t->connectionOpened();
    auto r = record(id, who.ID);
    r.Tunnel.Identity = who;
    r.Traffic = t;
    reg.add(std::move(r));
    traffic.push_back(t);
  };
  add("view-t1", alice.Identity, 10, 100);
  add("view-t2", alice.Identity, 5, 50);
  // A tunnel whose connection is already gone still shows under its identity.
  add("view-t3", {"plugin:carol", "", "Carol"}, 1, 2);

  // The cursor itself is left out, so view-t2 and view-t3 remain and no further page follows.
  auto [tunnels, tunnelsNext] = reg.listViews("view-t1", 10);
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].Tunnel.ID, "view-t2");
  EXPECT_EQ(tunnels[0].Traffic.bytesToVisitor, 50u);
  EXPECT_EQ(tunnels[0].Traffic.openConnections, 1);
  EXPECT_EQ(tunnelsNext, "");

  struct Row {
    std::string id, label;
    std::int64_t connections, tunnels;
    std::uint64_t in, out;
    std::int64_t open;
    bool operator==(const Row&) const = default;
  };
  auto rows = [](const std::vector<sshtunnel::standaloneIdentityView>& page) {
    std::vector<Row> out;
    for (const auto& v : page) {
      out.push_back({v.Identity.ID, v.Identity.Label, v.Connections, v.Tunnels, v.Traffic.bytesToService,
                     v.Traffic.bytesToVisitor, v.Traffic.openConnections});
    }
    return out;
  };
  auto [first, next] = sshtunnel::standaloneListIdentities(state, "", 2);
  // Alice's row sums two tunnels: 10 + 5 = 15 bytes in, 100 + 50 = 150 out, two open connections.
  // Bob has a connection but no tunnel, so his traffic is zero. The inner parentheses keep the
  // commas in the braces from splitting the macro's argument.
  EXPECT_TRUE((rows(first) == std::vector<Row>{{"plugin:alice", "Alice", 2, 2, 15, 150, 2},
                                               {"plugin:bob", "Bob", 1, 0, 0, 0, 0}}));
  EXPECT_EQ(next, "plugin:bob");
  auto [second, last] = sshtunnel::standaloneListIdentities(state, next, 2);
  EXPECT_TRUE((rows(second) == std::vector<Row>{{"plugin:carol", "Carol", 0, 1, 1, 2, 1}}));
  EXPECT_EQ(last, "");

  // An identity leaves the view only when both sources have let go of it, so tunnels and
  // connections are both cleared.
  for (auto id : {"view-t1", "view-t2", "view-t3"}) reg.remove(id);
  u1();
  u2();
  u3();
  EXPECT_TRUE(sshtunnel::standaloneListIdentities(state, "", 10).first.empty());
}

}  // namespace
