/*
 * Tests the etcd client against a real server: endpoint parsing, key ranges, conditional create
 * and delete, leases, watches, and the handling of connections and endpoints. The parsing tests
 * need no server, while the others start a fresh etcd each and are skipped where it is not
 * installed. Calls run to completion one after another through runAwait, so the order of
 * statements is the order of changes in the store. Many checks come in pairs, because a call that
 * reached the server may still carry a negative answer inside a successful result.
 */
#include "sshtunnel/cluster/etcd_client.h"

#include "etcd_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sshtunnel::cluster;
using cluster_test::runAwait;
namespace asio = boost::asio;

TEST(EtcdEndpointsTest, ParsesListsAndRefusesWhatItCannotSpeak) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // host:port each; empty = refused
  };
  // Spaces after a comma and a single trailing slash are accepted, but a longer path is refused.
  // So are https, a missing port, port 0 and a port above 65535. A list holding nothing but blanks
  // is an error and not an empty success. IPv6 brackets are dropped, which gives "::1:2379".
  const std::vector<Case> cases = {
      {"http://127.0.0.1:2379", {"127.0.0.1:2379"}},
      {"http://a:1, http://b:2/", {"a:1", "b:2"}},
      {"10.0.0.5:2379", {"10.0.0.5:2379"}},
      {"http://[::1]:2379", {"::1:2379"}},
      {"https://a:2379", {}},
      {"http://a", {}},
      {"http://a:0", {}},
      {"http://a:70000", {}},
      {"http://a:2379/v3", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseEtcdEndpoints(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    std::vector<std::string> texts;
    for (const auto& ep : *got) texts.push_back(ep.text());
    EXPECT_EQ(texts, c.want) << c.text;
  }
}

// The end is exclusive, so it is the prefix with its last byte raised by one: '/' is 0x2F and
// becomes '0', 0x30. A byte 0xFF cannot be raised, so it is dropped and the byte before it is
// raised, turning "a\xff" into "b".
TEST(EtcdEndpointsTest, PrefixEndIsTheNextKeyAfterThePrefix) {
  EXPECT_EQ(PrefixEnd("/a/"), "/a0");
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
}

class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so the bodies can use etcd_ without a null
    // check.
    if (!cluster_test::haveEtcd()) GTEST_SKIP() << "no /usr/bin/etcd (Debian etcd-server)";
    etcd_ = std::make_unique<cluster_test::EtcdProcess>();
  }
  std::unique_ptr<cluster_test::EtcdProcess> etcd_;
};

// Create-if-absent is what makes a name single-owner: the second creator learns who holds it, and only
// the key's own creation can delete it.
TEST_F(EtcdClientTest, CreateIfAbsentHasOneWinnerAndDeletesOnlyItsOwnKey) {
  EtcdClient client(etcd_->Options());
  // The last argument is the lease to bind the key to, and 0 means none.
  auto first = runAwait(client.CreateIfAbsent("/t/hosts/a", "node-1", 0));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  auto second = runAwait(client.CreateIfAbsent("/t/hosts/a", "node-2", 0));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  ASSERT_TRUE(second->holder);
  EXPECT_EQ(second->holder->value, "node-1");
  // The revision returned by the winning create is the key's create revision, and it is what
  // DeleteIfCreatedAt needs as proof of ownership.
  EXPECT_EQ(second->holder->createRevision, first->revision);

  // A revision that does not match is no error: the call succeeds and carries false. The range
  // below confirms that the key is still there.
  auto wrong = runAwait(client.DeleteIfCreatedAt("/t/hosts/a", first->revision + 100));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto range = runAwait(client.Range("/t/", PrefixEnd("/t/")));
  ASSERT_TRUE(range);
  ASSERT_EQ(range->kvs.size(), 1u);
  EXPECT_EQ(range->kvs[0].key, "/t/hosts/a");

  auto right = runAwait(client.DeleteIfCreatedAt("/t/hosts/a", first->revision));
  ASSERT_TRUE(right);
  EXPECT_TRUE(*right);
  auto again = runAwait(client.CreateIfAbsent("/t/hosts/a", "node-2", 0));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created);
}

// Keys bound to a lease go with it; a lease that is gone reports TTL 0 to its keep-alive.
TEST_F(EtcdClientTest, LeaseKeepsItsKeysUntilRevoked) {
  EtcdClient client(etcd_->Options());
  auto lease = runAwait(client.LeaseGrant(std::chrono::seconds(5)));
  ASSERT_TRUE(lease) << lease.error().message();
  auto put = runAwait(client.Put("/t/nodes/n1", "127.0.0.1:7000", *lease));
  ASSERT_TRUE(put) << put.error().message();
  auto ttl = runAwait(client.LeaseKeepAlive(*lease));
  ASSERT_TRUE(ttl) << ttl.error().message();
  EXPECT_GT(*ttl, 0);

  ASSERT_TRUE(runAwait(client.LeaseRevoke(*lease)));
  auto range = runAwait(client.Range("/t/nodes/n1"));
  ASSERT_TRUE(range);
  EXPECT_TRUE(range->kvs.empty());
  // The keep-alive of a dead lease is a successful call with value 0, so a caller that checks only
  // for errors would miss the loss.
  auto gone = runAwait(client.LeaseKeepAlive(*lease));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 0);
  auto withDeadLease = runAwait(client.CreateIfAbsent("/t/hosts/b", "n1", *lease));
  EXPECT_FALSE(withDeadLease) << "a claim bound to a lease that is gone must fail, not be made without one";
}

// The watch streams every change from the start revision on, in order, deletions included.
TEST_F(EtcdClientTest, WatchStreamsChangesFromARevision) {
  EtcdClient client(etcd_->Options());
  // Read for its revision alone. The first change after it has that revision plus one, so a watch
  // from there misses nothing and repeats nothing.
  auto start = runAwait(client.Range("/w/", PrefixEnd("/w/")));
  ASSERT_TRUE(start);
  ASSERT_TRUE(runAwait(client.Put("/w/a", "1", 0)));
  ASSERT_TRUE(runAwait(client.Put("/w/b", "2", 0)));
  ASSERT_TRUE(runAwait(client.DeleteRange("/w/a")));
  ASSERT_TRUE(runAwait(client.Put("/x/outside", "3", 0)));

  std::vector<std::string> seen;
  // The changes were made before the watch opens, so they must be replayed from the store's
  // history. Returning false from the callback ends the watch once three events are in, however
  // they are split into batches.
  auto ended = runAwait(client.Watch("/w/", PrefixEnd("/w/"), start->revision + 1, std::chrono::seconds(5),
                                     [&](const WatchBatch& batch) {
                                       for (const auto& e : batch.events) {
                                         // A deletion carries no value, which is why the last
                                         // expected entry ends at the equals sign.
                                         seen.push_back((e.deleted ? "-" : "+") + e.kv.key + "=" + e.kv.value);
                                       }
                                       return seen.size() < 3;
                                     }));
  EXPECT_TRUE(ended.message().empty()) << ended.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"+/w/a=1", "+/w/b=2", "-/w/a="}));
}

// Calls share kept-alive connections; one that the server closed while it was idle (etcd restarting) is
// replaced for the call that finds it, which does not fail.
TEST_F(EtcdClientTest, ConnectionsAreKeptAliveAndAClosedOneIsReplaced) {
  EtcdClient client(etcd_->Options());
  // Each runAwait brings its own io_context, so a count of one also shows that the connection
  // outlives the context of the call that opened it.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(runAwait(client.Range("/k/" + std::to_string(i))));
  EXPECT_EQ(client.ConnectionsOpened(), 1u);
  // Stop kills the process, and Start uses the same port and data folder and returns once etcd
  // answers. Its readiness probe is a separate client, so it does not add to this client's count.
  etcd_->Stop();
  etcd_->Start();
  auto after = runAwait(client.Put("/k/after", "1", 0));
  EXPECT_TRUE(after) << after.error().message();
  EXPECT_EQ(client.ConnectionsOpened(), 2u);
}

// A dead endpoint is passed over for the next one; with none left the error says what failed.
TEST_F(EtcdClientTest, EndpointsAreTriedInTurn) {
  auto options = etcd_->Options();
  // freePort closes its socket before returning, so nothing listens on this port and a connection
  // to it is refused.
  const std::string dead = std::to_string(cluster_test::freePort());
  options.endpoints.insert(options.endpoints.begin(), EtcdEndpoint{"127.0.0.1", dead});
  EtcdClient client(options);
  auto got = runAwait(client.Put("/t/k", "v", 0));
  EXPECT_TRUE(got) << got.error().message();

  EtcdClient none({.endpoints = {{"127.0.0.1", dead}}, .timeout = std::chrono::milliseconds(500)});
  auto failed = runAwait(none.Range("/t/k"));
  ASSERT_FALSE(failed);
  // The message has to name the endpoint that failed; the rest of its wording is left open.
  EXPECT_NE(failed.error().message().find("127.0.0.1:" + dead), std::string::npos) << failed.error().message();
}

}  // namespace
