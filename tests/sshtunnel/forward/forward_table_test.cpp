/*
 * Checks the ownership rules of LocalForwardTable: a key has one holder at a time, and removing or
 * moving it requires naming that holder. Holders are compared by pointer, so bare PortForward
 * objects are enough and no connection is needed. Each test builds its own table, and the last one
 * has several threads claim the same keys to show that a claim is atomic.
 */
#include "sshtunnel/forward/forward_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using sshtunnel::LocalForwardTable;
using sshtunnel::ssh2::PortForward;

// Only the address is filled in. Two calls with the same text still give two different holders.
std::shared_ptr<PortForward> forward(std::string addr) {
  auto pf = std::make_shared<PortForward>();
  pf->Addr = std::move(addr);
  return pf;
}

// A name goes to its first claimant; only that very holder removes it; a newer holder's entry survives
// the old holder's late removal.
TEST(ForwardTableTest, ClaimsAreFirstComeAndRemovedOnlyByTheirHolder) {
  LocalForwardTable table;
  auto a = forward("a"), b = forward("b");
  EXPECT_TRUE(table.Claim("name", a));
  EXPECT_FALSE(table.Claim("name", b));
  EXPECT_FALSE(table.Claim("name", a)) << "a taken key changes nothing, even for its holder";
  EXPECT_EQ(table.Get("name"), a);
  EXPECT_EQ(table.Get("Name"), nullptr) << "keys compare byte for byte";
  EXPECT_FALSE(table.DeleteIf("name", b.get()));
  EXPECT_TRUE(table.DeleteIf("name", a.get()));
  EXPECT_TRUE(table.Claim("name", b));
  EXPECT_FALSE(table.DeleteIf("name", a.get())) << "the old holder's late removal";
  EXPECT_EQ(table.Get("name"), b);
  EXPECT_EQ(table.Size(), 1);
}

// A key moves only from the holder the caller names: not when it is free, not once another holds it.
TEST(ForwardTableTest, ReplaceMovesAKeyOnlyFromTheHolderNamed) {
  LocalForwardTable table;
  auto a = forward("a"), b = forward("b"), c = forward("c");
  EXPECT_FALSE(table.Replace("name", a.get(), b)) << "a free key";
  EXPECT_EQ(table.Get("name"), nullptr);
  ASSERT_TRUE(table.Claim("name", a));
  EXPECT_TRUE(table.Replace("name", a.get(), b));
  EXPECT_FALSE(table.Replace("name", a.get(), c)) << "the holder it named has lost the key";
  EXPECT_EQ(table.Get("name"), b);
  EXPECT_EQ(table.Size(), 1);
}

TEST(ForwardTableTest, RemoveIfTakesOnlyMatchingForwards) {
  LocalForwardTable table;
  auto mine = forward("mine"), other = forward("other");
  table.Claim("one", mine);
  table.Claim("two", mine);
  table.Claim("three", other);
  // The predicate sees the forward and not its key, so one forward holding two keys loses both in
  // a single call.
  auto removed = table.RemoveIf([&](const PortForward& pf) { return &pf == mine.get(); });
  ASSERT_EQ(removed.size(), 2u);
  // Either name is accepted at each position, so the test does not depend on the order in which
  // entries come back.
  for (const auto& [name, pf] : removed) {
    EXPECT_TRUE(name == "one" || name == "two") << name;
    EXPECT_EQ(pf, mine);
  }
  EXPECT_EQ(table.Size(), 1);
  EXPECT_EQ(table.Get("three"), other);
}

// Many connections claiming one name at once: exactly one wins.
TEST(ForwardTableTest, ConcurrentClaimsHaveOneWinner) {
  LocalForwardTable table;
  constexpr int kThreads = 8;
  std::atomic<int> wins{0};
  std::vector<std::shared_ptr<PortForward>> forwards;
  for (int i = 0; i < kThreads; ++i) forwards.push_back(forward(std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while earlier threads run; the
    // rest is shared by reference and outlives the join.
    threads.emplace_back([&, i] {
      // Eight threads try the same 1000 keys, 8000 claims in all. One win per key gives 1000 wins
      // and 1000 entries; a double win would push the first count higher.
      for (int round = 0; round < 1000; ++round) {
        if (table.Claim("contested" + std::to_string(round), forwards[i])) ++wins;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1000);
  EXPECT_EQ(table.Size(), 1000);
}

}  // namespace
