#include "sshtunnel/forward/http/ip_user_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sshtunnel::util::IPUserHash;

TEST(IPUserHash, IsFNV1aOverBothTextsWithoutSeparator) {
  const struct {
    std::string ip, user;
    std::uint32_t hash;
  } cases[] = {
      {"", "", 2166136261u},                    // the offset basis: nothing hashed
      {"a", "", 0xe40c292cu},                   // published FNV-1a test vector
      {"foobar", "", 0xbf9cf968u},              // published FNV-1a test vector
      {"foo", "bar", 0xbf9cf968u},              // no separator between the two texts
      {"", "foobar", 0xbf9cf968u},
      {"203.0.113.7", "alice", 270536136u},
      {"::1", "root", 2170769436u},
      {"\xff", "\x80", 3995003466u},          // bytes above 0x7f are hashed as unsigned values
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPUserHash(c.ip, c.user), c.hash) << '"' << c.ip << "\" + \"" << c.user << '"';
  }
}

}  // namespace
