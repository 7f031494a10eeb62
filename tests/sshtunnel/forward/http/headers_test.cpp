/*
 * Checks three header helpers by feeding them small hand-built field sets. Table rows give the
 * inbound headers and the peer address, make turns the headers into Beast fields, and values reads
 * results back as a list, so that a duplicate shows up as well as a wrong value. Covered in turn
 * are filling the X-Forwarded headers, picking the user's address and dropping internal headers by
 * name.
 */
#include "http/forwarding.h"
#include "sshtunnel/forward/http/internal_headers.h"

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Beast's insert adds a field beside those of the same name, where set would replace them, so a
// repeated name in the list stays repeated.
bhttp::fields make(const Headers& headers) {
  bhttp::fields f;
  for (const auto& [k, v] : headers) f.insert(k, v);
  return f;
}

// equal_range matches names without regard to case; an absent name gives an empty list.
std::vector<std::string> values(const bhttp::fields& f, const std::string& name) {
  std::vector<std::string> out;
  auto [begin, end] = f.equal_range(name);
  for (auto it = begin; it != end; ++it) out.emplace_back(it->value());
  return out;
}

TEST(SetXForwarded, KeepsInboundValuesAndFillsTheRest) {
  const struct {
    const char* name;
    Headers in;
    const char* remote;
    bool tls;
    const char* wantFor;
    const char* wantProto;
    const char* wantHost;
  } cases[] = {
      {"all from the peer", {{"Host", "a.test"}}, "203.0.113.5:4022", false, "203.0.113.5", "http", "a.test"},
      {"tls", {{"Host", "a.test:8443"}}, "203.0.113.5:4022", true, "203.0.113.5", "https", "a.test:8443"},
      {"inbound values win",
       {{"Host", "a.test"}, {"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "b.test"}},
       "203.0.113.5:4022",
       false,
       "198.51.100.1",
       "https",
       "b.test"},
      {"IPv6 peer keeps its brackets", {{"Host", "a"}}, "[2001:db8::1]:443", false, "[2001:db8::1]", "http", "a"},
      {"peer without a port", {{"Host", "a"}}, "@", false, "@", "http", "a"},
      {"empty inbound values count as absent", {{"Host", "a"}, {"X-Forwarded-For", ""}}, "10.1.1.1:1", false,
       "10.1.1.1", "http", "a"},
  };
  for (const auto& tc : cases) {
    const auto in = make(tc.in);
    // Two old values are planted in the outgoing headers, so the one-element lists expected below
    // hold only if both are replaced and not added to.
    auto out = make({{"X-Forwarded-For", "stale"}, {"X-Forwarded-For", "stale2"}});
    common::util::SetXForwarded(in, tc.remote, tc.tls, out);
    EXPECT_EQ(values(out, "X-Forwarded-For"), std::vector<std::string>{tc.wantFor}) << tc.name;
    EXPECT_EQ(values(out, "X-Forwarded-Proto"), std::vector<std::string>{tc.wantProto}) << tc.name;
    EXPECT_EQ(values(out, "X-Forwarded-Host"), std::vector<std::string>{tc.wantHost}) << tc.name;
  }
}

// The peer's port and IPv6 brackets are both dropped here, [2001:db8::1]:80 giving 2001:db8::1,
// whereas SetXForwarded keeps the brackets. A forwarded-for list is returned whole.
TEST(ReadUserIP, PrefersRealIpThenForwardedForThenPeer) {
  const struct {
    const char* name;
    Headers in;
    const char* remote;
    const char* want;
  } cases[] = {
      {"real ip", {{"X-Real-Ip", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "3.3.3.3:1", "1.1.1.1"},
      {"whole forwarded-for", {{"X-Forwarded-For", "2.2.2.2, 4.4.4.4"}}, "3.3.3.3:1", "2.2.2.2, 4.4.4.4"},
      {"empty real ip", {{"X-Real-Ip", ""}, {"X-Forwarded-For", "2.2.2.2"}}, "3.3.3.3:1", "2.2.2.2"},
      {"peer", {}, "3.3.3.3:1", "3.3.3.3"},
      {"IPv6 peer", {}, "[2001:db8::1]:80", "2001:db8::1"},
  };
  for (const auto& tc : cases) EXPECT_EQ(common::util::ReadUserIP(make(tc.in), tc.remote), tc.want) << tc.name;
}

TEST(StripInternalHeaders, RemovesEveryValueOfTheNineInAnyCase) {
  auto f = make({{"x-zelvio-tunnel-backend", "1"},
                 {"X-Zelvio-Tunnel-ID", "2"},
                 {"X-ZELVIO-TUNNEL-USER-ID", "3"},
                 {"X-Zelvio-Tunnel-User-Email", "4"},
                 {"X-Zelvio-Tunnel-Paid", "5"},
                 {"X-Zelvio-Interstitial-Free", "6"},
                 {"X-Zelvio-Tunnel-Hostname", "7"},
                 {"X-Zelvio-Tunnel-Started-At", "8"},
                 {"X-Zelvio-Admin-Token", "9"},
                 {"X-Zelvio-Admin-Token", "10"},
                 {"X-Zelvio-Something-Else", "kept"},
                 {"Accept", "kept"}});
  common::abusemeta::StripInternalHeaders(f);
  std::vector<std::string> left;
  // Fields iterate in insertion order. Of the twelve put in, ten go, since the admin token appears
  // twice, and a similar name outside the nine stays.
  for (const auto& field : f) left.emplace_back(field.name_string());
  EXPECT_EQ(left, (std::vector<std::string>{"X-Zelvio-Something-Else", "Accept"}));
}

}  // namespace
