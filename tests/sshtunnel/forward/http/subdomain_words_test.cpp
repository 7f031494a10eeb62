#include "sshtunnel/forward/http/subdomain_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace {

using sshtunnel::util::subdomainWords;

// Each word becomes a DNS label on its own, and the order is part of what a client gets: length first,
// then alphabetical, no repeats.
TEST(SubdomainWords, AreDistinctLowerCaseLabelsInLengthThenAlphabeticalOrder) {
  ASSERT_EQ(subdomainWords.size(), 9015u);
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < subdomainWords.size(); ++i) {
    const std::string_view w = subdomainWords[i];
    EXPECT_GE(w.size(), 5u) << i << " " << w;
    EXPECT_LE(w.size(), 17u) << i << " " << w;
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << i << " " << w;
    EXPECT_TRUE(seen.insert(w).second) << "repeated: " << w;
    if (i > 0) {
      const std::string_view prev = subdomainWords[i - 1];
      EXPECT_TRUE(prev.size() < w.size() || (prev.size() == w.size() && prev < w)) << prev << " before " << w;
    }
  }
}

}  // namespace
