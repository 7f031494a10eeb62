/*
 * Tests remote forward records from creation to removal: the tunnel id, the lowered address, the
 * reply callback, the channel data, the list lookup and the decoding of forward messages. Each
 * record hangs off a parent context, so cancelling the parent ends it. Port may change after
 * creation, and both the channel data and the list lookup use its current value, while ReqAddr
 * keeps the client's spelling.
 */
#include "sshtunnel/session/port_forward.h"

#include "sshtunnel/session/server.h"

#include <gtest/gtest.h>

namespace sshtunnel::ssh2 {
namespace {

TEST(PortForward, TunnelIDIsSixteenLowerHexDigits) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewTunnelID();
    ASSERT_EQ(id.size(), 16u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
}

TEST(PortForward, LowerUnicode) {
  // The split literals such as "A\xFF" "B" end the hex escape; unsplit, the B would be read as
  // another hex digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"LocalHost", "localhost"},
      {"MyAlias", "myalias"},
      {"\xC3\x84rger", "\xC3\xA4rger"},            // Ä -> ä
      {"\xCE\xA3\xCE\x99", "\xCF\x83\xCE\xB9"},    // ΣΙ -> σι
      {"A\xFF" "B", "a\xFF" "b"},                  // invalid byte kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.in), c.want) << c.in;
}

TEST(PortForward, NewRecordKeepsRequestAndLowersAddr) {
  auto parent = async::Context::with_cancel(async::Context::background());
  std::vector<std::pair<bool, std::string>> replies;
  auto pf = NewPortForward(
      parent, [&](bool ok, std::string_view payload) -> base::Result<void> {
        replies.emplace_back(ok, std::string(payload));
        return {};
      },
      "MyAlias", 0, nullptr);
  EXPECT_EQ(pf->ReqAddr, "MyAlias");
  EXPECT_EQ(pf->Addr, "myalias");
  EXPECT_EQ(pf->ReqPort, 0u);
  EXPECT_EQ(pf->Port, 0u);

  pf->Port = 40001;
  ASSERT_TRUE(pf->Reply(true, uint32Payload(pf->Port)));
  ASSERT_EQ(replies.size(), 1u);
  // 40001 is 0x9C41, sent as four big-endian bytes. The explicit length 4 is needed because the
  // text starts with NUL bytes.
  EXPECT_EQ(replies[0].second, std::string("\x00\x00\x9c\x41", 4));

  // The channel data carries the address as the client sent it and the bound port twice.
  const std::string data = pf->forwardedTCPIPData();
  // 23 bytes: length 7 and "MyAlias" (11), the port (4), an empty string as a zero length (4), and
  // the port again (4).
  EXPECT_EQ(data, std::string("\x00\x00\x00\x07MyAlias\x00\x00\x9c\x41\x00\x00\x00\x00\x00\x00\x9c\x41", 23));

  // The forward's context ends with its connection's, and Cancel is harmless twice.
  EXPECT_FALSE(pf->Ctx->done());
  parent->cancel();
  EXPECT_TRUE(pf->Ctx->done());
  pf->Cancel();
  pf->Cancel();
}

TEST(ForwardList, CancelMatchesFirstExactRecord) {
  auto parent = async::Context::with_cancel(async::Context::background());
  auto make = [&](std::string addr, std::uint32_t port) {
    return NewPortForward(parent, nullptr, std::move(addr), port, nullptr);
  };
  ForwardList list;
  auto first = make("db", 5432);
  auto second = make("db", 5432);
  auto upper = make("Web", 8080);
  list.add(first);
  list.add(second);
  list.add(upper);

  EXPECT_EQ(list.find("db", 5432), first);
  EXPECT_EQ(list.find("web", 8080), nullptr) << "letter case must match the request";
  EXPECT_EQ(list.find("Web", 8080), upper);
  EXPECT_EQ(list.find("db", 5433), nullptr);

  // Removal goes by record identity, not by address and port: first and second are equal in both,
  // and only first disappears.
  list.remove(first.get());
  EXPECT_EQ(list.find("db", 5432), second);
  // A port-0 forward is cancelled by the port it was given.
  upper->Port = 40123;
  EXPECT_EQ(list.find("Web", 8080), nullptr);
  EXPECT_EQ(list.find("Web", 40123), upper);
}

TEST(ForwardList, DecodeKeepsWhatDecodedBeforeAFailure) {
  struct Case {
    std::string payload;
    std::string addr;
    std::uint32_t port;
  } cases[] = {
      {std::string("\x00\x00\x00\x09localhost\x00\x00\x1f\x90", 17), "localhost", 8080},
      {std::string("\x00\x00\x00\x09localhost\x00\x1f", 15), "localhost", 0},
      {std::string("\x00\x00\x00\x09loc", 7), "", 0},
      {"", "", 0},
  };
  // The first payload holds length 9, "localhost" and 0x1F90, which is 8080. With only two port
  // bytes the address survives and the port stays 0; with three of the nine address bytes both
  // stay empty.
  for (const auto& c : cases) {
    auto m = decodeChannelForwardMsg(c.payload);
    EXPECT_EQ(m.ReqAddr, c.addr);
    EXPECT_EQ(m.Port, c.port);
  }
}

}  // namespace
}  // namespace sshtunnel::ssh2
