// Taking a name over between connections: who may, and that of several requests that found one holder
// exactly one gets the name while the holder ends once and is told.
#include "sshtunnel/forward/takeover.h"

#include "log/colour.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/session/connection_context.h"
#include "sshtunnel/session/capturing_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using sshtunnel::ssh2::PortForward;

using sshtunnel::testing::CapturingWriter;

class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sshtunnel::mutable_settings_for_startup();
    sshtunnel::mutable_settings_for_startup().tunnel_takeover = true;
  }
  void TearDown() override {
    for (auto& ctx : connections_) ctx->cancel();
    sshtunnel::mutable_settings_for_startup() = saved_;
  }

  // A connection of the identity (none when empty), with its session writer.
  std::shared_ptr<async::Context> connection(const std::string& identity,
                                             std::shared_ptr<sshtunnel::SessionWriter> writer = nullptr) {
    sshtunnel::standaloneAuthSession session;
    session.Identity.ID = identity;
    connections_.push_back(sshtunnel::newConnectionContext(session, std::move(writer)));
    return connections_.back();
  }

  static std::shared_ptr<PortForward> forwardOn(const std::shared_ptr<async::Context>& conn) {
    return sshtunnel::ssh2::NewPortForward(
        conn, [](bool, std::string_view) -> base::Result<void> { return {}; }, "myapp", 80, nullptr);
  }

 private:
  sshtunnel::Settings saved_;
  std::vector<std::shared_ptr<async::Context>> connections_;
};

TEST_F(TakeoverTest, OnlyAnotherConnectionOfTheSameIdentityMayTakeOver) {
  const struct {
    const char* name;
    bool setting;
    const char* holder;
    const char* asker;  // null: the holder's own connection
    bool may;
  } cases[] = {
      {"same identity, other connection", true, "alice", "alice", true},
      {"setting off", false, "alice", "alice", false},
      {"other identity", true, "alice", "bob", false},
      {"same connection", true, "alice", nullptr, false},
      {"no identity", true, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sshtunnel::mutable_settings_for_startup().tunnel_takeover = c.setting;
    auto holderConn = connection(c.holder);
    auto holder = forwardOn(holderConn);
    auto asker = forwardOn(c.asker ? connection(c.asker) : holderConn);
    EXPECT_EQ(sshtunnel::mayTakeOver(*holder, *asker), c.may);

    sshtunnel::LocalForwardTable table;
    ASSERT_TRUE(table.Claim("myapp", holder));
    EXPECT_EQ(sshtunnel::takeoverCandidate(table, "myapp", *asker), c.may ? holder : nullptr);
  }
}

// Reconnecting clients of one key racing for the name their old connection holds: one gets it, the others
// are refused as for any taken name, and the old forward is told and ended exactly once. A holder that let
// the name go meanwhile is not ended again: the name is simply free. A request that is itself gone ends
// nothing.
TEST_F(TakeoverTest, OfSeveralRequestsThatFoundOneHolderExactlyOneWins) {
  constexpr int kAskers = 8;
  auto oldSession = std::make_shared<CapturingWriter>();
  auto holder = forwardOn(connection("alice", oldSession));
  std::atomic<int> endings{0};
  holder->Ctx->after_func([&endings] { ++endings; });
  sshtunnel::LocalForwardTable table;
  ASSERT_TRUE(table.Claim("myapp", holder));

  // A request whose connection ended on the way ends nothing.
  auto gone = forwardOn(connection("alice"));
  gone->Cancel();
  EXPECT_FALSE(sshtunnel::claimOrTakeOver(table, "myapp", holder, gone));
  EXPECT_EQ(endings.load(), 0);

  std::vector<std::shared_ptr<PortForward>> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.push_back(forwardOn(connection("alice")));
    ASSERT_EQ(sshtunnel::takeoverCandidate(table, "myapp", *askers.back()), holder);
  }
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAskers; ++i) {
    threads.emplace_back([&, i] {
      if (sshtunnel::claimOrTakeOver(table, "myapp", holder, askers[i])) ++wins;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(wins.load(), 1);
  auto winner = table.Get("myapp");
  ASSERT_NE(winner, holder);
  EXPECT_TRUE(holder->TakenOver);
  EXPECT_EQ(endings.load(), 1);
  EXPECT_EQ(oldSession->text(), logging::colour_line(logging::Red, "Forward taken over by a new connection from \r\n"));
  for (const auto& asker : askers) EXPECT_FALSE(asker->Ctx->done()) << "no asker is ended";

  // The winner lets the name go before a later request that had found it gets to its claim.
  auto later = forwardOn(connection("alice"));
  ASSERT_EQ(sshtunnel::takeoverCandidate(table, "myapp", *later), winner);
  ASSERT_TRUE(table.DeleteIf("myapp", winner.get()));
  EXPECT_TRUE(sshtunnel::claimOrTakeOver(table, "myapp", winner, later));
  EXPECT_EQ(table.Get("myapp"), later);
  EXPECT_FALSE(winner->TakenOver);
  EXPECT_FALSE(winner->Ctx->done());
}

}  // namespace
