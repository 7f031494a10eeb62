/*
 * Connection-layer tests in which the test thread plays the SSH client, writing and reading raw
 * messages, while coroutines on the harness's application strand use the ConnectionService as
 * server code would. Each test connects, exchanges messages and compares what the client reads.
 * Server steps start with run, which blocks until the result is there, or with spawn, which goes
 * on beside the client. spawn is needed where the server step waits for something the client has
 * yet to send, since run would block the very thread that must send it. Coroutines capture locals
 * by reference, so the tests wait on the futures before looking at those locals.
 */
#include "ssh/connection.h"

#include "ssh/connection_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ssh {
namespace {

using testing::body;
using testing::byte_msg;
using testing::channel_request_msg;
using testing::close_msg;
using testing::data_msg;
using testing::eof_msg;
using testing::global_request_msg;
using testing::next;
using testing::open_msg;
using testing::read_confirmation;
using testing::accept_next;
using testing::open_accepted;
using testing::ServiceHarness;
using testing::str;
using testing::type_of;
using testing::u32;

// Global replies carry no id, so the client can match them only by order. An answer given early
// must therefore wait until the older requests that want a reply are answered.
TEST(GlobalRequestTest, RepliesLeaveInRequestOrderWhenAnsweredLate) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  c.send(global_request_msg("first@test", true, "abc"));
  c.send(global_request_msg("quiet@test", false));
  c.send(global_request_msg("second@test", true));
  std::vector<std::string> seen;
  auto app = h.spawn([&]() -> asio::awaitable<void> {
    auto first = co_await next(s->global_requests());
    auto quiet = co_await next(s->global_requests());
    auto second = co_await next(s->global_requests());
    seen = {first->type(), first->payload(), quiet->type(), second->type()};
    // True means the answer was taken, not that it was sent: it stays back while "first" is
    // unanswered.
    EXPECT_TRUE(second->reply(true, "2"));
    EXPECT_FALSE(second->reply(true, "again")) << "a second answer must be refused";
    // Answering a request that wanted no reply reports success but puts nothing on the wire; the
    // client's reads below find just the marker, "1" and "2".
    EXPECT_TRUE(quiet->reply(true, "nobody asked"));
    // A round trip to the client: the answer to "second" would be out long before it ends if replies
    // were not held back for the earlier request.
    auto pong = co_await s->send_request("marker@test", true);
    EXPECT_TRUE(pong && pong->ok && pong->payload == "pong");
    EXPECT_TRUE(first->reply(true, "1"));
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kGlobalRequest) << "no reply may precede the answer to the first request";
  auto r = body(*m);
  EXPECT_EQ(r.string(), "marker@test");
  // The app answers "first" only after this pong ends its send_request. Reading the replies before
  // sending it would leave both ends waiting.
  c.send(byte_msg(msg::kRequestSuccess) + "pong");
  // Answering "first" releases both replies, in the order of the requests and not of the reply
  // calls.
  for (std::string_view want : {"1", "2"}) {
    auto reply = c.read_message();
    ASSERT_EQ(type_of(reply), msg::kRequestSuccess);
    EXPECT_EQ(reply->substr(1), want);
  }
  // The app strand writes seen; waiting for the future makes it complete and visible to this
  // thread.
  app.wait();
  EXPECT_EQ(seen, (std::vector<std::string>{"first@test", "abc", "quiet@test", "second@test"}));
}

// A request that is destroyed without an answer must still produce a failure reply, or it would
// block the replies to the requests behind it.
TEST(GlobalRequestTest, UnansweredRequestGetsFailureAndFailureCarriesNoPayload) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  c.send(global_request_msg("dropped@test", true));
  c.send(global_request_msg("refused@test", true));
  // The inner scope destroys the first request before the second is taken, so both routes to a
  // failure are covered: dropping it and calling reply(false).
  h.run<bool>([&]() -> asio::awaitable<bool> {
    { auto dropped = co_await next(s->global_requests()); }
    auto refused = co_await next(s->global_requests());
    refused->reply(false, "ignored");
    co_return true;
  });
  for (int i = 0; i < 2; ++i) {
    auto reply = c.read_message();
    EXPECT_EQ(type_of(reply), msg::kRequestFailure);
    // One byte is the message number alone, so the text "ignored" was left out.
    EXPECT_EQ(reply->size(), 1u);
  }
}

// A request without want_reply completes with ok and no client answer, so the single failure sent
// below belongs to "ask@test".
TEST(GlobalRequestTest, ServerRequestGetsTheClientsAnswer) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  auto app = h.spawn([&]() -> asio::awaitable<void> {
    auto quiet = co_await s->send_request("notice@test", false, "x");
    EXPECT_TRUE(quiet && quiet->ok);
    auto refused = co_await s->send_request("ask@test", true);
    EXPECT_TRUE(refused && !refused->ok);
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kGlobalRequest);
  // Compares the whole message, so type, reply flag and payload are all checked at once.
  EXPECT_EQ(*m, global_request_msg("notice@test", false, "x"));
  m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kGlobalRequest);
  c.send(byte_msg(msg::kRequestFailure));
  app.wait();
}

// Probes want replies but nobody waits for them. Their replies still have to use up their place in
// the order, or the next real request would be given one of them.
TEST(GlobalRequestTest, ProbeRepliesAreDroppedInTheirPlaceAndUnansweredProbesAreCapped) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  const std::size_t cap = ConnectionService::kMaxProbesOwed;
  auto app = h.spawn([&]() -> asio::awaitable<void> {
    // With no answers coming in, cap + 4 calls put only cap probes on the wire.
    for (std::size_t i = 0; i < cap + 4; ++i) s->send_probe("probe@test");
    auto mine = co_await s->send_request("ask@test", true);
    EXPECT_TRUE(mine && mine->ok && mine->payload == "mine") << "the request got a probe's reply";
  });
  // Nothing is answered until everything is in: answers would make room for more probes.
  std::vector<std::string> types;
  // The cap probes plus "ask@test" make cap + 1 messages. The request itself is not held back by
  // the probe cap.
  for (std::size_t i = 0; i < cap + 1; ++i) {
    auto m = c.read_message();
    ASSERT_EQ(type_of(m), msg::kGlobalRequest) << c.error;
    auto r = body(*m);
    auto type = r.string();
    auto want_reply = r.boolean();
    ASSERT_TRUE(type && want_reply && *want_reply);
    types.emplace_back(*type);
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "probe@test"), static_cast<long>(cap));
  // Answers go out in the order the requests arrived, because position is all that ties a reply to
  // its request. Only the one in the place of "ask@test" carries "mine".
  for (const auto& type : types) {
    c.send(type == "ask@test" ? byte_msg(msg::kRequestSuccess) + "mine" : byte_msg(msg::kRequestFailure));
  }
  app.wait();
  // Probes beyond the cap were dropped, not held back; one left owed at the end must not hold the
  // connection's tasks (the harness checks that they all end).
  auto last = h.spawn([&]() -> asio::awaitable<void> {
    (void)co_await s->send_request("last@test", true);
    s->send_probe("probe@test");
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kGlobalRequest);
  EXPECT_EQ(body(*m).string(), "last@test");
  c.send(byte_msg(msg::kRequestFailure));
  last.wait();
  // This probe goes out although the cap was reached earlier: the replies sent above made room
  // again. It is left unanswered on purpose.
  m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kGlobalRequest);
  EXPECT_EQ(body(*m).string(), "probe@test");
}

// Three opens get the three possible outcomes: accepted, rejected with a reason, and dropped
// without an answer.
TEST(ChannelOpenTest, AcceptConfirmsWithOurWindowAndRejectCarriesReason) {
  ConnectionConfig config = testing::harness_config();
  config.window_size = 65536;
  config.max_packet = 16384;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  // Host and port to connect to, then originator address and port. The service hands these bytes
  // over unparsed, as the comparison with got_extra shows.
  const std::string extra = str("example.org") + u32(80) + str("10.0.0.1") + u32(5555);
  c.send(open_msg("direct-tcpip", 7, 1000, 500, extra));
  c.send(open_msg("x11", 8, 1000, 500));
  c.send(open_msg("session", 9, 1000, 500));
  std::unique_ptr<Channel> ch;
  std::string got_extra;
  h.run<bool>([&]() -> asio::awaitable<bool> {
    auto direct = co_await next(s->new_channels());
    auto x11 = co_await next(s->new_channels());
    auto session = co_await next(s->new_channels());
    got_extra = direct->extra_data();
    x11->reject(open_failure::kUnknownChannelType, "unknown channel type: x11");
    auto accepted = co_await direct->accept();
    EXPECT_TRUE(accepted);
    if (accepted) ch = std::move(*accepted);
    auto twice = co_await direct->accept();
    EXPECT_FALSE(twice) << "a channel is answered once";
    co_return true;  // session is dropped unanswered
  });
  EXPECT_EQ(got_extra, extra);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->type(), "direct-tcpip");
  EXPECT_EQ(ch->remote_id(), 7u);
  // Keyed by the client's channel number, so the test does not depend on the order in which the
  // three answers arrive.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> failures;
  for (int i = 0; i < 3; ++i) {
    auto m = c.read_message();
    auto r = body(*m);
    // 99 matches none of the numbers 7, 8 and 9, so a message that cannot be parsed fails the
    // checks instead of passing for one of them.
    const auto recipient = r.uint32().value_or(99);
    if (type_of(m) == msg::kChannelOpenConfirmation) {
      EXPECT_EQ(recipient, 7u);
      // After the recipient come the server's own id for the channel, its window and its maximum
      // packet, the last two taken from the config above.
      EXPECT_EQ(r.uint32(), ch->local_id());
      EXPECT_EQ(r.uint32(), 65536u);
      EXPECT_EQ(r.uint32(), 16384u);
      continue;
    }
    ASSERT_EQ(type_of(m), msg::kChannelOpenFailure);
    const auto reason = r.uint32().value_or(0);
    failures[recipient] = {reason, std::string(r.string().value_or(""))};
  }
  // The literal 3 pins the wire value of the reason code, not just the constant passed to reject.
  EXPECT_EQ(failures[8], (std::pair<std::uint32_t, std::string>{3, "unknown channel type: x11"}));
  // Letting the NewChannel go unanswered refuses the open with this reason, so a client never
  // waits on a forgotten one.
  EXPECT_EQ(failures[9].first, open_failure::kAdministrativelyProhibited);
}

// Two separate limits are checked: opens still waiting for an answer (2) and channels open at once
// (3).
TEST(ChannelOpenTest, LimitsRefuseOpensWithResourceShortage) {
  ConnectionConfig config = testing::harness_config();
  config.max_pending_opens = 2;
  config.max_channels = 3;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  // Two wait for an answer: the third is refused at once, the connection goes on.
  c.send(open_msg("session", 1, 1000, 1000));
  c.send(open_msg("session", 2, 1000, 1000));
  c.send(open_msg("session", 3, 1000, 1000));
  // The refusal of 3 is the first message back, since 1 and 2 stay unanswered until the app runs
  // below.
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelOpenFailure);
  auto r = body(*m);
  EXPECT_EQ(r.uint32(), 3u);
  EXPECT_EQ(r.uint32(), open_failure::kResourceShortage);
  std::vector<std::unique_ptr<Channel>> held;
  h.run<bool>([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 2; ++i) held.push_back(co_await accept_next(*s));
    co_return true;
  });
  EXPECT_TRUE(read_confirmation(c, 1));
  EXPECT_TRUE(read_confirmation(c, 2));
  // Accepting 1 and 2 made room among the pending opens, and the refused 3 takes up no channel, so
  // 4 becomes the third and last one allowed.
  c.send(open_msg("session", 4, 1000, 1000));
  held.push_back(h.run<std::unique_ptr<Channel>>([&]() { return accept_next(*s); }));
  EXPECT_TRUE(read_confirmation(c, 4));
  // Three channels are open: a fourth is refused before it reaches the queue.
  c.send(open_msg("session", 5, 1000, 1000));
  m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelOpenFailure);
  r = body(*m);
  EXPECT_EQ(r.uint32(), 5u);
  EXPECT_EQ(r.uint32(), open_failure::kResourceShortage);
  // The text tells this limit apart from the one on pending opens, as both use the same reason
  // code.
  EXPECT_EQ(r.string(), "too many channels");
}

// An id may be reused only when both sides have sent CLOSE; otherwise late messages for the old
// channel would land in the new one.
TEST(ChannelOpenTest, ChannelIdIsReusedOnlyAfterBothCloses) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> a, b, d;
  const std::uint32_t id_a = open_accepted(h, *s, a, 10);
  // Our CLOSE alone does not free the id.
  a->close();
  // The CLOSE has to be read here, because open_accepted expects the confirmation to be the next
  // message.
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelClose);
  const std::uint32_t id_b = open_accepted(h, *s, b, 11);
  EXPECT_NE(id_b, id_a);
  // The client's CLOSE completes it; the next channel may take the id.
  c.send(close_msg(id_a));
  // No wait is needed after the client's CLOSE: the server handles messages in order, so the id is
  // free by the time it sees this open.
  const std::uint32_t id_d = open_accepted(h, *s, d, 12);
  EXPECT_EQ(id_d, id_a);
  // The client closes first: the server answers with CLOSE.
  c.send(close_msg(id_b));
  m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelClose);
  // The app never closes b; the service answers by itself, addressed to the client's number 11 and
  // not to id_b.
  EXPECT_EQ(body(*m).uint32(), 11u);
}

// Here the server opens the channel and the client answers, first with a refusal and then with a
// confirmation.
TEST(ChannelOpenTest, ServerOpenIsConfirmedOrRefusedAndRefusalKeepsTheConnection) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  const std::string extra = str("localhost") + u32(8080) + str("1.2.3.4:5") + u32(8080);
  auto refused = h.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await s->open_channel("forwarded-tcpip", extra);
    if (r) {
      ADD_FAILURE() << "opened";
      co_return;
    }
    // The client's reason code comes back through open_refusal_reason, and its description ends up
    // in parentheses in the message.
    EXPECT_EQ(open_refusal_reason(r.error()), open_failure::kConnectFailed);
    EXPECT_EQ(r.error().message(), "channel open refused: connect failed (nothing listens)");
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelOpen);
  auto r = body(*m);
  EXPECT_EQ(r.string(), "forwarded-tcpip");
  const auto first_id = r.uint32().value_or(99);
  // The harness config changes only unread_session_window, so a plain ConnectionConfig gives the
  // expected values.
  EXPECT_EQ(r.uint32(), ConnectionConfig{}.window_size);
  EXPECT_EQ(r.uint32(), ConnectionConfig{}.max_packet);
  EXPECT_EQ(r.rest(), extra);
  // Recipient, reason code, description and an empty language tag. The recipient is the server's
  // id, taken from its open message.
  c.send(byte_msg(msg::kChannelOpenFailure) + u32(first_id) + u32(2) + str("nothing listens") + str(""));
  refused.wait();

  std::unique_ptr<Channel> ch;
  auto opened = h.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await s->open_channel("forwarded-tcpip", extra);
    EXPECT_TRUE(r) << r.error().message();
    if (r) ch = std::move(*r);
  });
  m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelOpen);
  r = body(*m);
  r.string();
  const auto id = r.uint32().value_or(99);
  EXPECT_EQ(id, first_id) << "a refused open frees its id at once";
  // The client gives its own number 77, a window of 4096 and a maximum packet of 1024, so the 4
  // bytes written below fit in one packet at once.
  c.send(byte_msg(msg::kChannelOpenConfirmation) + u32(id) + u32(77) + u32(4096) + u32(1024));
  opened.wait();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->remote_id(), 77u);
  const bool wrote = h.run<bool>([&]() -> asio::awaitable<bool> {
    auto w = co_await ch->write_one(asio::buffer(std::string_view("ping")));
    co_return !w.ec && w.bytes == 4;
  });
  EXPECT_TRUE(wrote);
  // Data is addressed with the client's number 77, not with the server's id.
  EXPECT_EQ(c.read_message(), data_msg(77, "ping"));
}

TEST(ConnectionTest, UnknownMessagesGetUnimplemented) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  // Unassigned numbers inside the connection protocol's range and above it.
  for (std::uint8_t type : {std::uint8_t{85}, std::uint8_t{101}, std::uint8_t{192}}) {
    SCOPED_TRACE(int(type));
    // Taken before sending, since this is the sequence number the next packet will have and
    // UNIMPLEMENTED must name it.
    const std::uint32_t seq = c.send_seq;
    c.send(byte_msg(type) + "whatever");
    auto m = c.read_message();
    ASSERT_EQ(type_of(m), msg::kUnimplemented);
    EXPECT_EQ(body(*m).uint32(), seq);
  }
  // Still serving.
  c.send(global_request_msg("after@test", true));
  h.run<bool>([&]() -> asio::awaitable<bool> {
    auto g = co_await next(s->global_requests());
    co_return g && g->reply(true);
  });
  EXPECT_EQ(type_of(c.read_message()), msg::kRequestSuccess);
}

// Each case breaks one rule on a connection with one open channel. The client must get a
// protocol-error disconnect, and both wait() and anyone waiting on the channel must see the end.
TEST(ConnectionTest, ProtocolViolationsDisconnect) {
  struct Case {
    std::string name;
    std::function<void(testing::TestClient&, std::uint32_t server_id)> act;
    std::vector<std::string> causes;  // any of these
  };
  const std::vector<Case> cases = {
      {"data for an unknown channel", [](auto& c, auto) { c.send(data_msg(999, "x")); },
       {"message for an unknown channel"}},
      {"data beyond the window", [](auto& c, auto id) { c.send(data_msg(id, std::string(4097, 'x'))); },
       {"channel data exceeds the window"}},
      {"window spent over several packets",
       [](auto& c, auto id) {
         // Four packets use 4000 of the 4096 bytes, leaving 96, so the fifth packet of 1000 is the
         // one that breaks the limit.
         for (int i = 0; i < 5; ++i) c.send(data_msg(id, std::string(1000, 'x')));
       },
       {"channel data exceeds the window"}},
      {"data after EOF",
       [](auto& c, auto id) {
         c.send(eof_msg(id));
         c.send(data_msg(id, "x"));
       },
       {"channel data after EOF"}},
      {"data after CLOSE",
       [](auto& c, auto id) {
         // Two causes are allowed because the outcome depends on whether the channel is already
         // gone when the data arrives.
         c.send(close_msg(id));
         c.send(data_msg(id, "x"));
       },
       {"channel data after close", "message for an unknown channel"}},
      {"channel reply without a request", [](auto& c, auto id) { c.send(byte_msg(msg::kChannelSuccess) + u32(id)); },
       {"channel request reply without a request"}},
      {"global reply without a request", [](auto& c, auto) { c.send(byte_msg(msg::kRequestFailure)); },
       {"request reply without a request"}},
      {"confirmation of an open channel",
       [](auto& c, auto id) { c.send(byte_msg(msg::kChannelOpenConfirmation) + u32(id) + u32(1) + u32(1) + u32(1)); },
       {"channel open answered twice"}},
      {"truncated window adjust", [](auto& c, auto id) { c.send(byte_msg(msg::kChannelWindowAdjust) + u32(id) + "ab"); },
       {"malformed window adjust"}},
      {"truncated global request", [](auto& c, auto) { c.send(byte_msg(msg::kGlobalRequest) + u32(10) + "abc"); },
       {"malformed global request"}},
      {"open with a zero maximum packet", [](auto& c, auto) { c.send(open_msg("session", 5, 100, 0)); },
       {"channel open with a zero maximum packet size"}},
  };
  // A violation ends the connection, so each case needs its own harness.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionConfig config = testing::harness_config();
    // The window cases are sized against this value: one sends 4097 bytes in a single packet, the
    // other 5000 in five.
    config.window_size = 4096;
    ServiceHarness h(config);
    auto s = h.connect();
    std::unique_ptr<Channel> ch;
    const std::uint32_t id = open_accepted(h, *s, ch, 1);
    // Someone waits on the channel (without reading, so the window stays as granted): the end of the
    // connection must reach it.
    auto waiter = h.spawn([&]() -> asio::awaitable<void> {
      // next returns nullopt once the queue is closed, which ends the loop; a queue left open
      // would hang waiter.wait() below.
      while (co_await next(ch->requests())) {
      }
    });
    tc.act(h.client(), id);
    EXPECT_EQ(h.client().read_disconnect(), disconnect::kProtocolError);
    // The client sees only the disconnect code; the exact cause is taken from the server side.
    const auto cause = h.run<base::Error>([&]() { return s->wait(); });
    EXPECT_NE(std::find(tc.causes.begin(), tc.causes.end(), cause.message()), tc.causes.end()) << cause.message();
    waiter.wait();
    EXPECT_TRUE(s->ended());
  }
}

// Nobody takes or answers the requests, so each flood of five passes a limit of four and must end
// the connection instead of using up memory.
TEST(ConnectionTest, FloodsOfRequestsEndTheConnection) {
  struct Case {
    std::string name;
    std::function<void(testing::TestClient&, std::uint32_t server_id)> act;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"global requests nobody takes",
       [](auto& c, auto) {
         for (int i = 0; i < 5; ++i) c.send(global_request_msg("flood@test", false));
       },
       "too many pending global requests"},
      {"global replies owed",
       [](auto& c, auto) {
         // The same five messages as in the case above, except that they want replies; the cause
         // reported is then the owed replies, not the pending queue.
         for (int i = 0; i < 5; ++i) c.send(global_request_msg("flood@test", true));
       },
       "too many global requests awaiting a reply"},
      {"channel replies owed",
       [](auto& c, auto id) {
         for (int i = 0; i < 5; ++i) c.send(channel_request_msg(id, "env", true));
       },
       "too many channel requests awaiting a reply"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ConnectionConfig config = testing::harness_config();
    config.max_global_requests = 4;
    // Smaller than the limit on owed replies, so this queue is full before the fifth request, yet
    // the expected cause is still the owed replies.
    config.channel_request_queue = 2;
    config.max_owed_channel_replies = 4;
    ServiceHarness h(config);
    auto s = h.connect();
    std::unique_ptr<Channel> ch;
    const std::uint32_t id = open_accepted(h, *s, ch, 1);
    tc.act(h.client(), id);
    EXPECT_EQ(h.client().read_disconnect(), disconnect::kProtocolError);
    const auto cause = h.run<base::Error>([&]() { return s->wait(); });
    EXPECT_EQ(cause.message(), tc.cause);
  }
}

// A write, an open and a wait for new channels are all blocked when the client goes away. Each
// must end with an error or a closed queue, while data already received stays readable.
TEST(ConnectionTest, PeerLeavingWakesEveryWaiter) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 1, /*window=*/10);
  c.send(data_msg(id, "buffered"));
  // Wait until the data is in: a request behind it on the same channel reaches the queue after it.
  c.send(channel_request_msg(id, "marker", false));
  // Taking the marker proves that "buffered" has arrived; without it the client could leave before
  // the server had read the data.
  h.run<bool>([&]() -> asio::awaitable<bool> { co_return (co_await next(ch->requests())).has_value(); });
  std::vector<std::string> outcomes;
  auto writer = h.spawn([&]() -> asio::awaitable<void> {
    // More than the client's window of 10 bytes: waits for a WINDOW_ADJUST that never comes.
    auto w = co_await ch->write_one(asio::buffer(std::string(100, 'x')));
    // The result reports both the error and the bytes that got out before it, here 10 of 100.
    outcomes.push_back("write " + std::to_string(w.bytes) + " " + (w.ec == asio::error::connection_aborted ? "aborted" : w.ec.message()));
  });
  auto opener = h.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await s->open_channel("forwarded-tcpip", "");
    outcomes.push_back(r ? "opened" : "open failed");
  });
  auto waiter = h.spawn([&]() -> asio::awaitable<void> {
    auto nc = co_await next(s->new_channels());
    outcomes.push_back(nc ? "new channel" : "new channels closed");
  });
  // The window-limited data and the open are out before the client leaves.
  std::set<std::string> before;
  // Writer and opener run independently, so their messages may come in either order; a set
  // compares them without regard to it.
  for (int i = 0; i < 2; ++i) {
    auto m = c.read_message();
    before.insert(type_of(m) == msg::kChannelOpen ? "open" : *m);
  }
  EXPECT_EQ(before, (std::set<std::string>{"open", data_msg(1, std::string(10, 'x'))}));
  c.close();
  // The outcomes are pushed only on the application strand, so they need no lock, but this thread
  // may read them only after all three have ended.
  writer.wait();
  opener.wait();
  waiter.wait();
  const auto reads = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    char buf[64];
    auto first = co_await ch->read_some(asio::buffer(buf));
    // The first read returns the 8 buffered bytes without an error; the loss shows only when
    // nothing is left to read.
    auto second = co_await ch->read_some(asio::buffer(buf));
    co_return std::string(buf, first.bytes) + "|" + (second.ec == asio::error::connection_aborted ? "aborted" : second.ec.message());
  });
  EXPECT_EQ(reads, "buffered|aborted") << "what arrived stays readable, then the loss shows";
  // The order in which the waiters wake is not fixed, so the outcomes are sorted before they are
  // compared.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"new channels closed", "open failed", "write 10 aborted"}));
  // The cause of a lost peer is not pinned to a wording; it only has to say something.
  EXPECT_TRUE(h.run<base::Error>([&]() { return s->wait(); }).message().size() > 0);
}

}  // namespace
}  // namespace ssh
