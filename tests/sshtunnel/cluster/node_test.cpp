#include "sshtunnel/cluster/node.h"

#include "etcd_fixture.h"

#include "async/task.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace sshtunnel::cluster;
using sshtunnel::ClaimOutcome;
using sshtunnel::SharedReservation;
using cluster_test::Background;
using cluster_test::eventually;
using cluster_test::runAwait;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class NodeTest : public cluster_test::NodesFixture {};

// A loopback relay to etcd that can make its watch connections half-open: once frozen, the watches it
// carries stay open but nothing crosses them any more, as after a partition that no end noticed. Other
// requests, and watches opened later, pass.
class WatchFreezer {
 public:
  explicit WatchFreezer(std::string etcdPort)
      : etcdPort_(static_cast<unsigned short>(std::stoi(etcdPort))),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WatchFreezer() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  void freeze() { ++epoch_; }

 private:
  struct Conn {
    int epoch = 0;
    std::atomic<bool> watch{false};
  };

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(::async::use_tuple);
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(socket));
      auto upstream = std::make_shared<tcp::socket>(io_);
      auto [cerr] = co_await upstream->async_connect({asio::ip::make_address("127.0.0.1"), etcdPort_},
                                                     ::async::use_tuple);
      if (cerr) continue;
      auto conn = std::make_shared<Conn>();
      conn->epoch = epoch_.load();
      asio::co_spawn(io_, pump(client, upstream, conn, true), asio::detached);
      asio::co_spawn(io_, pump(upstream, client, conn, false), asio::detached);
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                             std::shared_ptr<Conn> conn, bool fromClient) {
    char buf[16 * 1024];
    for (;;) {
      auto [rerr, n] = co_await from->async_read_some(asio::buffer(buf), ::async::use_tuple);
      if (rerr) break;
      if (fromClient && std::string_view(buf, n).find("POST /v3/watch") != std::string_view::npos) conn->watch = true;
      if (conn->watch && conn->epoch < epoch_.load()) {
        // Frozen: the sockets stay open (held here) until the relay goes, and carry nothing.
        frozen_.push_back(from);
        frozen_.push_back(to);
        co_return;
      }
      auto [werr, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), ::async::use_tuple);
      if (werr) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  const unsigned short etcdPort_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> epoch_{0};
  std::vector<std::shared_ptr<tcp::socket>> frozen_;  // on the relay's thread only
  std::thread thread_;
};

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

// A clean stop revokes the lease: the names are free at once, long before the TTL.
TEST_F(NodeTest, ANodeThatLeavesFreesItsNamesAtOnce) {
  Background bgA, bgB;
  auto a = join(bgA, "a", 60s);
  auto b = join(bgB, "b");
  ASSERT_TRUE(a && b);
  const std::string key = "/sshtunnel/hosts/gone.example.test";
  EXPECT_EQ(runAwait(a->Claim(key)).outcome, ClaimOutcome::claimed);
  runAwait(a->Leave(1s));
  EXPECT_EQ(runAwait(b->Claim(key)).outcome, ClaimOutcome::claimed);
  EXPECT_TRUE(eventually([&] { return b->membersSeen() == 1; }));
}

// Two live processes under one id would share each other's names: the second is refused. A restart
// after a crash waits for the previous process's lease instead.
TEST_F(NodeTest, AnIdHeldByALiveNodeIsRefusedAndACrashedOnesIsTakenOver) {
  Background bgLive, bgSecond;
  auto live = join(bgLive, "a");
  ASSERT_TRUE(live);
  auto second = start(bgSecond, config("a"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "cluster node id a is in use by another live node");
  EXPECT_EQ(runAwait(live->Claim("/sshtunnel/hosts/still.example.test")).outcome, ClaimOutcome::claimed)
      << "the live node keeps its lease and membership";

  {
    auto bgCrashed = std::make_unique<Background>();
    ASSERT_TRUE(join(*bgCrashed, "b"));
    bgCrashed.reset();  // no more keep-alives; the lease lives on for its TTL
  }
  Background bgRestarted;
  auto restarted = start(bgRestarted, config("b"));
  EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error().message());
}

// A watch whose connection goes half-open (nothing arrives, nothing fails) is opened again after its idle
// bound, from the revision it had reached: the cache catches up without waiting for minutes.
TEST_F(NodeTest, AHalfOpenWatchIsOpenedAgainAndCatchesUp) {
  const auto direct = etcd_->Options();
  WatchFreezer relay(direct.endpoints.front().port);
  auto viaRelay = direct;
  viaRelay.endpoints.front().port = relay.port();
  Background bgA, bgB;
  auto watching = config("a");
  watching.watchIdle = 1s;
  auto a = start(bgA, watching, viaRelay);
  ASSERT_TRUE(a) << a.error().message();
  auto b = join(bgB, "b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(eventually([&] { return (*a)->membersSeen() == 2; }));

  relay.freeze();
  const std::string key = "/sshtunnel/hosts/late.example.test";
  EXPECT_EQ(runAwait(b->Claim(key)).outcome, ClaimOutcome::claimed);
  EXPECT_TRUE(eventually([&] { return (*a)->holderElsewhere(key).has_value(); }));
}

}  // namespace
