#include "sshtunnel/cluster/node.h"

#include "etcd_fixture.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace sshtunnel::cluster;
using sshtunnel::ClaimOutcome;
using sshtunnel::SharedReservation;
using cluster_test::Background;
using cluster_test::eventually;
using cluster_test::runAwait;
namespace asio = boost::asio;

class NodeTest : public cluster_test::NodesFixture {};

TEST_F(NodeTest, ANameHasOneHolderAndTheOthersSeeWhoAndWhere) {
  Background bgA, bgB;
  auto a = join(bgA, "a");
  auto b = join(bgB, "b");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(eventually([&] { return a->membersSeen() == 2 && b->membersSeen() == 2; }));

  const std::string key = "/sshtunnel/hosts/web.example.test";
  auto won = runAwait(a->Claim(key));
  EXPECT_EQ(won.outcome, ClaimOutcome::claimed);
  auto lost = runAwait(b->Claim(key));
  EXPECT_EQ(lost.outcome, ClaimOutcome::taken);
  EXPECT_FALSE(a->holderElsewhere(key)) << "a node is not told that it holds its own names";
  ASSERT_TRUE(eventually([&] { return b->holderElsewhere(key).has_value(); }));
  EXPECT_EQ(b->holderElsewhere(key)->nodeId, "a");
  EXPECT_EQ(b->holderElsewhere(key)->address, "a:7000");

  a->Release(key, won.createRevision);
  ASSERT_TRUE(eventually([&] { return !b->holderElsewhere(key); }));
  EXPECT_EQ(runAwait(b->Claim(key)).outcome, ClaimOutcome::claimed);
}

// An identity's places are shared by the nodes: with a limit of 2, the third forward is refused on any node
// until one of the two ends.
TEST_F(NodeTest, IdentityPlacesAreCountedAcrossNodes) {
  Background bgA, bgB;
  auto a = join(bgA, "a");
  auto b = join(bgB, "b");
  ASSERT_TRUE(a && b);
  const std::string id = "standalone:SHA256:abc/def+g";
  auto first = runAwait(a->ReserveSlot(id, 2));
  auto second = runAwait(b->ReserveSlot(id, 2));
  EXPECT_EQ(first.status, SharedReservation::Status::reserved);
  EXPECT_EQ(second.status, SharedReservation::Status::reserved);
  EXPECT_EQ(runAwait(a->ReserveSlot(id, 2)).status, SharedReservation::Status::full);
  EXPECT_EQ(runAwait(b->ReserveSlot("standalone:other", 2)).status, SharedReservation::Status::reserved);

  second.release();
  second.release();  // once only
  ASSERT_TRUE(eventually([&] {
    auto again = runAwait(a->ReserveSlot(id, 2));
    if (again.status != SharedReservation::Status::reserved) return false;
    again.release();
    return true;
  }));
}

// A node that stops keeping its lease alive loses its names and its membership within the TTL.
TEST_F(NodeTest, ANodeThatDiesFreesItsNamesWithinTheLease) {
  Background bgB;
  auto b = join(bgB, "b");
  ASSERT_TRUE(b);
  const std::string key = "/sshtunnel/aliases/db:5432";
  {
    auto bgA = std::make_unique<Background>();
    auto a = join(*bgA, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(runAwait(a->Claim(key)).outcome, ClaimOutcome::claimed);
    ASSERT_TRUE(eventually([&] { return b->holderElsewhere(key).has_value(); }));
    bgA.reset();  // no more keep-alives
  }
  EXPECT_EQ(runAwait(b->Claim(key)).outcome, ClaimOutcome::taken);
  ASSERT_TRUE(eventually([&] { return !b->holderElsewhere(key) && b->membersSeen() == 1; }));
  EXPECT_EQ(runAwait(b->Claim(key)).outcome, ClaimOutcome::claimed);
}

}  // namespace
