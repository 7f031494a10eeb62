#include "base/ring.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace base {
namespace {

// Pushes and pops in an irregular pattern, so the ring grows while its front is in the middle of its slots
// (wrapped) as well as at the start, and checks every element against a std::deque doing the same.
TEST(RingTest, KeepsOrderThroughGrowthAndWrapAround) {
  Ring<std::string> ring;
  std::deque<std::string> model;
  int next = 0;
  for (int round = 0; round < 200; ++round) {
    const int pushes = (round * 7) % 5 + 1;
    const int pops = (round * 3) % 4;
    for (int i = 0; i < pushes; ++i) {
      std::string v = "value-" + std::to_string(next++) + std::string(20, 'x');  // past the small-string size
      ring.push_back(v);
      model.push_back(v);
    }
    for (int i = 0; i < pops && !model.empty(); ++i) {
      ASSERT_EQ(ring.front(), model.front());
      ring.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]) << "round " << round;
  }
  while (!model.empty()) {
    ASSERT_EQ(ring.front(), model.front());
    ring.pop_front();
    model.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

TEST(RingTest, PoppedAndClearedElementsAreReleased) {
  auto held = std::make_shared<int>(1);
  Ring<std::shared_ptr<int>> ring;
  ring.push_back(held);
  ring.emplace_back(held);
  ring.push_back(held);
  EXPECT_EQ(held.use_count(), 4);
  ring.pop_front();
  EXPECT_EQ(held.use_count(), 3);
  ring.clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(ring.empty());
  ring.push_back(held);  // usable after clear
  EXPECT_EQ(*ring.front(), 1);
}

}  // namespace
}  // namespace base
