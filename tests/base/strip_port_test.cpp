#include "base/strip_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sshtunnel::util {
namespace {

TEST(StripPortTest, KeepsTheHostPart) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5:4022", "203.0.113.5"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"[::1]:80", "::1"},
      {"2001:db8::1", "2001:db8::1"},          // bare IPv6: unchanged
      {"example.com", "example.com"},          // no port
      {"example.com:8080", "example.com"},
      {"", ""},
      {"[::1]", "::1"},                        // brackets without a port
      {"[fe80::1%eth0]", "fe80::1%eth0"},
      {"[::1]:80:90", "::1"},                  // not a host:port pair; up to the last ']'
      {"[a]b]", "a]b"},
      {":80", ""},
      {"host:", "host"},                       // empty port still splits
      {"a[b:80", "a[b"},                       // stray '[': no split, one colon
      {"[unclosed:80", "[unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPort(c.in), c.want) << "input \"" << c.in << "\"";
}

}  // namespace
}  // namespace sshtunnel::util
