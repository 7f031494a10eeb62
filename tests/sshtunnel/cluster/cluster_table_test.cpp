#include "sshtunnel/cluster/cluster_table.h"

#include "etcd_fixture.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace sshtunnel::cluster;
using sshtunnel::ClaimOutcome;
using sshtunnel::ssh2::PortForward;
using cluster_test::Background;
using cluster_test::eventually;
using cluster_test::runAwait;
namespace asio = boost::asio;

struct Forward {
  std::shared_ptr<PortForward> pf = std::make_shared<PortForward>();
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  Forward() {
    pf->Cancel = [c = cancelled] { c->store(true); };
  }
};

class ClusterTableTest : public cluster_test::NodesFixture {};

// The store decides, the local table serves: a name claimed on one node is refused on the other, looked
// up only where it is held, named as held elsewhere on the other node, and free again after its release.
TEST_F(ClusterTableTest, ClaimsSettleInTheStoreAndLookupsStayLocal) {
  Background bgA, bgB;
  auto a = ClusterTable::Create(join(bgA, "a"), "hosts");
  auto b = ClusterTable::Create(join(bgB, "b"), "hosts");
  Forward one, two;
  EXPECT_EQ(runAwait(a->ClaimAsync("web.test", one.pf)), ClaimOutcome::claimed);
  EXPECT_EQ(runAwait(b->ClaimAsync("web.test", two.pf)), ClaimOutcome::taken);
  EXPECT_EQ(runAwait(a->ClaimAsync("web.test", two.pf)), ClaimOutcome::taken) << "taken here, too";
  EXPECT_EQ(a->Get("web.test"), one.pf);
  EXPECT_EQ(b->Get("web.test"), nullptr);
  EXPECT_EQ(a->Size(), 1);
  EXPECT_EQ(b->Size(), 0);
  EXPECT_FALSE(a->RemoteHolderOf("web.test"));
  ASSERT_TRUE(eventually([&] { return b->RemoteHolderOf("web.test").has_value(); }));
  EXPECT_EQ(b->RemoteHolderOf("web.test")->address, "a:7000");

  EXPECT_FALSE(a->DeleteIf("web.test", two.pf.get())) << "only the holder releases";
  EXPECT_TRUE(a->DeleteIf("web.test", one.pf.get()));
  ASSERT_TRUE(eventually([&] { return !b->RemoteHolderOf("web.test"); }));
  EXPECT_EQ(runAwait(b->ClaimAsync("web.test", two.pf)), ClaimOutcome::claimed);
}

// A node whose lease expired while the store was out of its reach joins again and registers what it still
// holds; a name another node claimed meanwhile stays with that node, and the forward here ends.
TEST_F(ClusterTableTest, AfterALostLeaseTheStoresHolderWins) {
  Background bgA, bgB;
  auto nodeA = join(bgA, "a");
  auto a = ClusterTable::Create(nodeA, "hosts");
  auto b = ClusterTable::Create(join(bgB, "b"), "hosts");
  Forward kept, lost, other;
  ASSERT_EQ(runAwait(a->ClaimAsync("kept.test", kept.pf)), ClaimOutcome::claimed);
  ASSERT_EQ(runAwait(a->ClaimAsync("lost.test", lost.pf)), ClaimOutcome::claimed);

  // What an expiry does to the store: the lease and every key bound to it go.
  EtcdClient admin(etcd_->Options());
  auto leases = runAwait(admin.Range("/sshtunnel/nodes/a"));
  ASSERT_TRUE(leases && leases->kvs.size() == 1);
  ASSERT_TRUE(runAwait(admin.LeaseRevoke(leases->kvs[0].lease)));
  ASSERT_TRUE(eventually([&] { return !b->RemoteHolderOf("lost.test"); }));
  ASSERT_EQ(runAwait(b->ClaimAsync("lost.test", other.pf)), ClaimOutcome::claimed);

  ASSERT_TRUE(eventually([&] { return lost.cancelled->load(); })) << "the forward that lost its name ends";
  EXPECT_EQ(a->Get("lost.test"), nullptr);
  EXPECT_FALSE(kept.cancelled->load());
  EXPECT_EQ(a->Get("kept.test"), kept.pf);
  ASSERT_TRUE(eventually([&] { return b->RemoteHolderOf("kept.test").has_value(); }))
      << "the name nobody took is registered again under the new lease";
  EXPECT_EQ(b->RemoteHolderOf("kept.test")->nodeId, "a");
  EXPECT_EQ(runAwait(b->ClaimAsync("kept.test", other.pf)), ClaimOutcome::taken);
}

}  // namespace
