#include "base/random_string.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sshtunnel::util {
namespace {

TEST(RandomStringTest, GivesTwoLowerHexDigitsPerByte) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 16u, 33u}) {
    const std::string s = RandomString(n);
    EXPECT_EQ(s.size(), 2 * n) << n;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(RandomStringTest, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(RandomString(16)).second);
  // Every hex digit turns up: the bytes are not, say, masked to a few bits.
  const std::string long_one = RandomString(256);
  EXPECT_EQ(std::set<char>(long_one.begin(), long_one.end()).size(), 16u);
}

}  // namespace
}  // namespace sshtunnel::util
