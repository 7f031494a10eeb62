#include "ssh/channel.h"

#include "ssh/connection_fixture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssh {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::accept_next;
using testing::adjust_msg;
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
using testing::open_accepted;
using testing::ServiceHarness;
using testing::str;
using testing::TestClient;
using testing::type_of;
using testing::u32;

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  return s;
}

// Reads until the end of the channel's data; "|" and the error's name when it ends otherwise.
asio::awaitable<std::string> read_all(Channel& ch, std::size_t chunk = 4096) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto r = co_await ch.read_some(asio::buffer(buf));
    out.append(buf.data(), r.bytes);
    if (r.ec == asio::error::eof) co_return out;
    if (r.ec) co_return out + "|" + r.ec.message();
  }
}

// A global request round trip through the application: everything the server sent before it answered
// has reached the client by the time the answer does.
void ping(ServiceHarness& h, ConnectionService& s) {
  h.client().send(global_request_msg("ping@test", true));
  h.run<bool>([&]() -> asio::awaitable<bool> {
    auto g = co_await next(s.global_requests());
    co_return g && g->reply(true);
  });
}

// Reads channel data for the client until `want` bytes came; other messages fail the test.
std::string read_data(TestClient& c, std::size_t want, std::uint32_t recipient, std::size_t* largest = nullptr) {
  std::string got;
  while (got.size() < want) {
    auto m = c.read_message();
    if (type_of(m) != msg::kChannelData) {
      ADD_FAILURE() << "expected data, got message " << int(type_of(m)) << " " << c.error;
      break;
    }
    auto r = body(*m);
    EXPECT_EQ(r.uint32(), recipient);
    auto data = r.string().value_or("");
    if (largest) *largest = std::max(*largest, data.size());
    got.append(data);
  }
  return got;
}

TEST(ChannelWindowTest, WritesFollowThePeersWindowAndMaximumPacket) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 3, /*window=*/100000, /*max_packet=*/4096);
  const std::string payload = pattern(300000);
  async::IoResult written;
  auto writer = h.spawn([&]() -> asio::awaitable<void> { written = co_await ch->write_one(asio::buffer(payload)); });
  std::size_t largest = 0;
  std::string got = read_data(c, 100000, 3, &largest);
  EXPECT_EQ(got.size(), 100000u);
  // The window is spent: nothing more comes until the client grants some.
  ping(h, *s);
  EXPECT_EQ(type_of(c.read_message()), msg::kRequestSuccess);
  c.send(adjust_msg(id, 150000));
  c.send(adjust_msg(id, 50000));
  got += read_data(c, 200000, 3, &largest);
  writer.wait();
  EXPECT_FALSE(written.ec);
  EXPECT_EQ(written.bytes, payload.size());
  EXPECT_TRUE(got == payload);
  EXPECT_EQ(largest, 4096u);
}

// A message handed over in many small buffers (an HTTP header: one per field) leaves in as few packets as the
// maximum packet allows, with its bytes in order, whatever the buffers' sizes.
TEST(ChannelWindowTest, SmallBuffersOfOneWriteShareAPacket) {
  struct Case {
    std::size_t pieces, piece_size, max_packet, window;
    std::size_t packets;  // CHANNEL_DATA messages the client sees
  };
  const Case cases[] = {
      {12, 30, 32768, 100000, 1},    // a request header's fields: one packet
      {200, 7, 32768, 100000, 4},    // more pieces than one burst gathers: 64 pieces a packet
      {10, 1000, 4096, 100000, 3},   // pieces spanning the packet boundary are split there
      {10, 1000, 32768, 2500, 1},    // the window ends the first packet; the rest waits for it
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.pieces << " x " << k.piece_size << " max " << k.max_packet);
    ServiceHarness h;
    auto s = h.connect();
    auto& c = h.client();
    std::unique_ptr<Channel> ch;
    const std::uint32_t id = open_accepted(h, *s, ch, 3, static_cast<std::uint32_t>(k.window),
                                           static_cast<std::uint32_t>(k.max_packet));
    const std::string payload = pattern(k.pieces * k.piece_size);
    std::vector<asio::const_buffer> buffers;
    for (std::size_t i = 0; i < k.pieces; ++i) buffers.push_back(asio::buffer(payload.data() + i * k.piece_size, k.piece_size));
    async::IoResult written;
    auto writer = h.spawn([&]() -> asio::awaitable<void> { written = co_await ch->write(buffers); });
    const std::size_t first = std::min(payload.size(), k.window);
    std::string got;
    std::size_t packets = 0;
    while (got.size() < first) {
      got += read_data(c, 1, 3);
      ++packets;
    }
    EXPECT_EQ(packets, k.packets);
    if (got.size() < payload.size()) {
      c.send(adjust_msg(id, 100000));
      got += read_data(c, payload.size() - got.size(), 3);
    }
    writer.wait();
    EXPECT_FALSE(written.ec);
    EXPECT_EQ(written.bytes, payload.size());
    EXPECT_TRUE(got == payload);
  }
}

TEST(ChannelWindowTest, WindowIsGrantedAsTheReaderConsumesInHalfWindowSteps) {
  ConnectionConfig config = testing::harness_config();
  config.window_size = 65536;
  config.max_packet = 16384;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 1);
  const std::string payload = pattern(65536);
  for (std::size_t at = 0; at < payload.size(); at += 16384) c.send(data_msg(id, payload.substr(at, 16384)));
  std::string got;
  auto read_chunks = [&](int n) {
    got += h.run<std::string>([&]() -> asio::awaitable<std::string> {
      std::string out;
      char buf[8192];
      for (int i = 0; i < n; ++i) {
        auto r = co_await ch->read_some(asio::buffer(buf));
        out.append(buf, r.bytes);
      }
      co_return out;
    });
  };
  auto expect_adjust = [&](std::uint32_t bytes) {
    auto m = c.read_message();
    ASSERT_EQ(type_of(m), msg::kChannelWindowAdjust);
    auto r = body(*m);
    EXPECT_EQ(r.uint32(), 1u);
    EXPECT_EQ(r.uint32(), bytes);
  };
  // 40 KiB read: one grant of the first 32 KiB, none yet for the rest.
  read_chunks(5);
  expect_adjust(32768);
  ping(h, *s);
  EXPECT_EQ(type_of(c.read_message()), msg::kRequestSuccess);
  read_chunks(3);
  expect_adjust(32768);
  EXPECT_TRUE(got == payload);
  // The grants add up to a full window again.
  c.send(data_msg(id, std::string(16384, 'a')));
  c.send(data_msg(id, std::string(16384, 'b')));
  c.send(data_msg(id, std::string(16384, 'c')));
  c.send(data_msg(id, std::string(16384, 'd')));
  ping(h, *s);
  EXPECT_EQ(type_of(c.read_message()), msg::kRequestSuccess) << "a full window is allowed";
}

TEST(ChannelWindowTest, SlowReaderStallsOnlyItsOwnChannel) {
  ConnectionConfig config = testing::harness_config();
  config.window_size = 65536;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> slow, fast;
  const std::uint32_t slow_id = open_accepted(h, *s, slow, 1);
  const std::uint32_t fast_id = open_accepted(h, *s, fast, 2);
  auto echo = h.spawn([&]() -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto r = co_await fast->read_some(asio::buffer(buf));
      if (r.ec) break;
      auto w = co_await fast->write_one(asio::buffer(buf, r.bytes));
      if (w.ec) break;
    }
  });
  // The slow channel's whole window arrives and nobody reads it.
  const std::string stalled = pattern(65536, 7);
  for (std::size_t at = 0; at < stalled.size(); at += 32768) c.send(data_msg(slow_id, stalled.substr(at, 32768)));
  for (int i = 0; i < 20; ++i) {
    const std::string text = "round " + std::to_string(i);
    c.send(data_msg(fast_id, text));
    EXPECT_EQ(read_data(c, text.size(), 2), text);
  }
  // Only now does the slow channel get read, and its window granted back.
  const std::string got = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    std::string out(65536, '\0');
    std::size_t have = 0;
    while (have < out.size()) {
      auto r = co_await slow->read_some(asio::buffer(out.data() + have, out.size() - have));
      if (r.ec) break;
      have += r.bytes;
    }
    co_return out.substr(0, have);
  });
  EXPECT_TRUE(got == stalled);
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelWindowAdjust);
  auto r = body(*m);
  EXPECT_EQ(r.uint32(), 1u);
  EXPECT_EQ(r.uint32(), 65536u);
  fast->close();
  echo.wait();
}

// All windows of a connection come out of its buffer budget: a channel opened when it is spent starts
// with one packet's window beyond it (idle channels may never give theirs back), and is granted the rest
// once another channel gives its share back.
TEST(ChannelWindowTest, WindowsComeOutOfTheConnectionsBudget) {
  ConnectionConfig config = testing::harness_config();
  config.window_size = 65536;
  config.buffer_budget = 2 * 65536;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> first, second, third;
  std::uint32_t windows[3] = {};
  std::uint32_t ids[3] = {};
  std::unique_ptr<Channel>* handles[3] = {&first, &second, &third};
  for (std::uint32_t i = 0; i < 3; ++i) {
    c.send(open_msg("direct-tcpip", 10 + i, 1 << 20, 32768));
    *handles[i] = h.run<std::unique_ptr<Channel>>([&]() { return accept_next(*s); });
    ASSERT_TRUE(*handles[i]);
    auto id = read_confirmation(c, 10 + i, &windows[i]);
    ASSERT_TRUE(id) << c.error;
    ids[i] = *id;
  }
  EXPECT_EQ(windows[0], 65536u);
  EXPECT_EQ(windows[1], 65536u);
  EXPECT_EQ(windows[2], config.max_packet) << "the budget is spent: a packet's window beyond it";
  EXPECT_EQ(s->committed_window(), 2u * 65536 + config.max_packet);

  // The first channel's window fills and nobody reads it: still within the budget. Then it is closed and
  // gone, and what it held goes to the channel that waited.
  for (std::size_t at = 0; at < 65536; at += 32768) c.send(data_msg(ids[0], pattern(32768, 3)));
  ping(h, *s);
  EXPECT_EQ(type_of(c.read_message()), msg::kRequestSuccess);
  first->close();
  EXPECT_EQ(c.read_message(), close_msg(10));
  c.send(close_msg(ids[0]));
  h.run<bool>([&]() -> asio::awaitable<bool> {
    first.reset();
    co_return true;
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelWindowAdjust) << c.error;
  auto r = body(*m);
  EXPECT_EQ(r.uint32(), 12u);
  EXPECT_EQ(r.uint32(), 65536u - config.max_packet);
  // The third channel now carries data.
  c.send(data_msg(ids[2], "now"));
  const std::string got = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    char buf[8];
    auto rd = co_await third->read_some(asio::buffer(buf));
    co_return std::string(buf, rd.bytes);
  });
  EXPECT_EQ(got, "now");
}

// Windows granted while few channels were open are not renewed beyond an equal share once more share
// the budget: channels that held whole windows give back what their peers no longer need, and the
// channels opened when the budget was spent get their share of it.
TEST(ChannelWindowTest, OnceManyChannelsShareTheBudgetEachIsGrantedAnEqualShare) {
  ConnectionConfig config = testing::harness_config();
  config.window_size = 256 * 1024;
  config.max_packet = 32768;
  config.buffer_budget = 512 * 1024;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  constexpr std::uint32_t kChannels = 4;
  std::unique_ptr<Channel> handles[kChannels];
  std::uint32_t ids[kChannels] = {};
  std::uint32_t windows[kChannels] = {};
  for (std::uint32_t i = 0; i < kChannels; ++i) {
    c.send(open_msg("direct-tcpip", 30 + i, 1 << 20, 32768));
    handles[i] = h.run<std::unique_ptr<Channel>>([&]() { return accept_next(*s); });
    ASSERT_TRUE(handles[i]);
    auto id = read_confirmation(c, 30 + i, &windows[i]);
    ASSERT_TRUE(id) << c.error;
    ids[i] = *id;
  }
  EXPECT_EQ(windows[0], 256u * 1024);
  EXPECT_EQ(windows[1], 256u * 1024);
  EXPECT_EQ(windows[2], config.max_packet);  // the budget is spent: a packet's window beyond it
  EXPECT_EQ(windows[3], config.max_packet);
  // The first two windows arrive and are read in full.
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::size_t at = 0; at < windows[i]; at += 32768) c.send(data_msg(ids[i], pattern(32768, i)));
  }
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::size_t got = h.run<std::size_t>([&, i]() -> asio::awaitable<std::size_t> {
      char buf[4096];
      std::size_t total = 0;
      while (total < 256 * 1024) {
        auto r = co_await handles[i]->read_some(asio::buffer(buf));
        if (r.ec) break;
        total += r.bytes;
      }
      co_return total;
    });
    EXPECT_EQ(got, 256u * 1024);
  }
  // Who gets what first depends on the order of wake-ups; what holds is that nobody goes beyond an equal
  // share, the two channels that started with nothing are fed, and at least half the budget is back out.
  std::uint64_t granted[kChannels] = {};
  const std::uint64_t share = config.buffer_budget / kChannels;
  while (granted[0] + granted[1] + granted[2] + granted[3] < config.buffer_budget / 2 || granted[2] == 0 ||
         granted[3] == 0) {
    auto m = c.read_message();
    ASSERT_EQ(type_of(m), msg::kChannelWindowAdjust) << c.error;
    auto r = body(*m);
    const auto recipient = r.uint32().value_or(0) - 30;
    ASSERT_LT(recipient, kChannels);
    granted[recipient] += r.uint32().value_or(0);
    ASSERT_LE(granted[recipient], share) << "channel " << recipient << " got more than its share";
  }
}

// A session nobody reads yet holds a small window; the first data a reader takes brings the rest of it.
// Channels of other types get their whole window at once.
TEST(ChannelWindowTest, UnreadSessionStartsSmallUntilItsFirstRead) {
  ServiceHarness h(ConnectionConfig{});
  auto s = h.connect();
  auto& c = h.client();
  const ConnectionConfig defaults;
  std::unique_ptr<Channel> session, other;
  c.send(open_msg("session", 1, 1 << 20, 32768));
  session = h.run<std::unique_ptr<Channel>>([&]() { return accept_next(*s); });
  std::uint32_t window = 0;
  auto id = read_confirmation(c, 1, &window);
  ASSERT_TRUE(id) << c.error;
  EXPECT_EQ(window, defaults.unread_session_window);
  c.send(open_msg("direct-tcpip", 2, 1 << 20, 32768));
  other = h.run<std::unique_ptr<Channel>>([&]() { return accept_next(*s); });
  ASSERT_TRUE(read_confirmation(c, 2, &window)) << c.error;
  EXPECT_EQ(window, defaults.window_size);

  c.send(data_msg(*id, pattern(defaults.unread_session_window)));
  h.run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
    char buf[1024];
    auto rd = co_await session->read_some(asio::buffer(buf));
    co_return rd.bytes;
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelWindowAdjust) << c.error;
  auto r = body(*m);
  EXPECT_EQ(r.uint32(), 1u);
  const auto grant = r.uint32().value_or(0);
  EXPECT_GE(grant, defaults.window_size - defaults.unread_session_window);
  EXPECT_LE(grant, defaults.window_size);
}

TEST(ChannelWindowTest, BulkTransferBothWays) {
  ConnectionConfig config = testing::harness_config();
  config.window_size = 256 * 1024;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 5, /*window=*/128 * 1024, /*max_packet=*/32768);
  const std::string up = pattern(4 << 20, 3);
  std::string received;
  auto reader = h.spawn([&]() -> asio::awaitable<void> { received = co_await read_all(*ch, 24000); });
  // The client keeps within the server's window, taking its grants as they come.
  std::uint64_t window = config.window_size;
  std::size_t at = 0;
  while (at < up.size()) {
    if (window == 0) {
      auto m = c.read_message();
      ASSERT_EQ(type_of(m), msg::kChannelWindowAdjust);
      auto r = body(*m);
      r.uint32();
      window += r.uint32().value_or(0);
      continue;
    }
    const std::size_t n = std::min<std::size_t>({32768, window, up.size() - at});
    c.send(data_msg(id, up.substr(at, n)));
    at += n;
    window -= n;
  }
  c.send(eof_msg(id));
  reader.wait();
  EXPECT_EQ(received.size(), up.size());
  EXPECT_TRUE(received == up);

  const std::string down = pattern(4 << 20, 4);
  async::IoResult written;
  auto writer = h.spawn([&]() -> asio::awaitable<void> {
    written = co_await ch->write_one(asio::buffer(down));
    ch->shutdown_write();
  });
  std::string got;
  std::size_t unacked = 0;
  for (;;) {
    auto m = c.read_message();
    if (type_of(m) == msg::kChannelWindowAdjust) continue;  // stray grants for the upload
    if (type_of(m) == msg::kChannelEof) break;
    ASSERT_EQ(type_of(m), msg::kChannelData) << c.error;
    auto r = body(*m);
    r.uint32();
    auto data = r.string().value_or("");
    got.append(data);
    unacked += data.size();
    if (unacked >= 64 * 1024) {
      c.send(adjust_msg(id, static_cast<std::uint32_t>(unacked)));
      unacked = 0;
    }
  }
  writer.wait();
  EXPECT_EQ(written.bytes, down.size());
  EXPECT_TRUE(got == down);
}

TEST(ChannelStreamTest, EndOfDataAndCloseInBothDirections) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 4);
  c.send(data_msg(id, "hello "));
  c.send(data_msg(id, "world"));
  c.send(eof_msg(id));
  EXPECT_EQ(h.run<std::string>([&]() { return read_all(*ch, 3); }), "hello world");
  // EOF is one way: the server still writes, then ends its side.
  const auto after_eof = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    auto w = co_await ch->write_one(asio::buffer(std::string_view("bye")));
    EXPECT_FALSE(w.ec);
    EXPECT_FALSE(ch->shutdown_write());
    auto late = co_await ch->write_one(asio::buffer(std::string_view("late")));
    co_return late.ec.message();
  });
  EXPECT_EQ(after_eof, asio::error::make_error_code(asio::error::shut_down).message());
  EXPECT_EQ(c.read_message(), data_msg(4, "bye"));
  EXPECT_EQ(c.read_message(), eof_msg(4));
  // The client closes: the server answers with CLOSE, and the channel is over for both directions.
  c.send(close_msg(id));
  EXPECT_EQ(c.read_message(), close_msg(4));
  const auto after_close = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    auto w = co_await ch->write_stderr("x");
    auto req = co_await ch->send_request("exit-status", false, u32(0));
    auto queued = co_await next(ch->requests());
    co_return w.ec.message() + "|" + (req ? "sent" : req.error().message()) + "|" + (queued ? "request" : "closed");
  });
  EXPECT_EQ(after_close, asio::error::make_error_code(asio::error::shut_down).message() + "|channel closed|closed");
}

TEST(ChannelStreamTest, CloseSendsCloseAfterWrittenDataAndAbortsWaiters) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 6, /*window=*/5);
  std::string read_outcome, write_outcome;
  auto reader = h.spawn([&]() -> asio::awaitable<void> {
    char buf[16];
    auto r = co_await ch->read_some(asio::buffer(buf));
    read_outcome = r.ec.message();
  });
  auto writer = h.spawn([&]() -> asio::awaitable<void> {
    // Five bytes fit the client's window, the rest waits for a grant.
    auto w = co_await ch->write_one(asio::buffer(std::string_view("0123456789")));
    write_outcome = std::to_string(w.bytes) + " " + w.ec.message();
  });
  EXPECT_EQ(c.read_message(), data_msg(6, "01234"));
  ch->close();
  EXPECT_EQ(c.read_message(), close_msg(6));
  reader.wait();
  writer.wait();
  const std::string aborted = asio::error::make_error_code(asio::error::operation_aborted).message();
  EXPECT_EQ(read_outcome, aborted);
  EXPECT_EQ(write_outcome, "5 " + aborted);
  // Data the client sent before it saw our CLOSE is dropped, then its CLOSE completes the channel.
  c.send(data_msg(id, "in flight"));
  c.send(close_msg(id));
  ping(h, *s);
  EXPECT_EQ(type_of(c.read_message()), msg::kRequestSuccess);
  auto again = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    char buf[4];
    auto r = co_await ch->read_some(asio::buffer(buf));
    co_return r.ec.message();
  });
  EXPECT_EQ(again, asio::error::make_error_code(asio::error::bad_descriptor).message());
}

TEST(ChannelRequestTest, RepliesLeaveInOrderExactlyOnce) {
  ConnectionConfig config = testing::harness_config();
  config.channel_request_queue = 8;
  ServiceHarness h(config);
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 2);
  c.send(channel_request_msg(id, "env", true, str("LANG") + str("C")));
  c.send(channel_request_msg(id, "window-change", false, u32(80) + u32(24) + u32(0) + u32(0)));
  c.send(channel_request_msg(id, "pty-req", true));
  c.send(channel_request_msg(id, "exec", true, str("ls -l")));
  std::vector<std::string> seen;
  auto app = h.spawn([&]() -> asio::awaitable<void> {
    std::vector<ChannelRequest> reqs;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await next(ch->requests());
      if (!r) co_return;
      seen.push_back(r->type() + (r->want_reply() ? "+" : "-") + std::to_string(r->payload().size()));
      reqs.push_back(std::move(*r));
    }
    EXPECT_TRUE(reqs[3].reply(true));  // exec, answered first
    EXPECT_FALSE(reqs[3].reply(false));
    EXPECT_TRUE(reqs[1].reply(true));  // no reply wanted: nothing goes out
    // A round trip: an early answer that was not held back would reach the client before it ends.
    auto marker = co_await ch->send_request("marker@test", true);
    EXPECT_TRUE(marker && *marker);
    reqs[2].reply(true);  // pty-req
    reqs.clear();         // env, unanswered: failure
  });
  auto m = c.read_message();
  ASSERT_EQ(type_of(m), msg::kChannelRequest) << "no reply may precede the answer to the first request";
  EXPECT_EQ(*m, channel_request_msg(2, "marker@test", true));
  c.send(byte_msg(msg::kChannelSuccess) + u32(id));
  for (std::uint8_t want : {msg::kChannelFailure, msg::kChannelSuccess, msg::kChannelSuccess}) {
    auto reply = c.read_message();
    EXPECT_EQ(type_of(reply), want);
    EXPECT_EQ(body(*reply).uint32(), 2u);
  }
  app.wait();
  EXPECT_EQ(seen, (std::vector<std::string>{"env+13", "window-change-16", "pty-req+0", "exec+9"}));

  // Refused from now on, in order behind nothing.
  ch->refuse_requests();
  c.send(channel_request_msg(id, "keepalive@openssh.com", true));
  EXPECT_EQ(c.read_message(), byte_msg(msg::kChannelFailure) + u32(2));
}

TEST(ChannelRequestTest, ServerRequestsAndStandardError) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 8);
  auto app = h.spawn([&]() -> asio::awaitable<void> {
    auto w = co_await ch->write_stderr("oops\n");
    EXPECT_EQ(w.bytes, 5u);
    auto sent = co_await ch->send_request("exit-status", false, u32(3));
    EXPECT_TRUE(sent && *sent);
    auto refused = co_await ch->send_request("ask@test", true);
    EXPECT_TRUE(refused && !*refused);
  });
  EXPECT_EQ(c.read_message(), byte_msg(msg::kChannelExtendedData) + u32(8) + u32(1) + str("oops\n"));
  EXPECT_EQ(c.read_message(), channel_request_msg(8, "exit-status", false, u32(3)));
  EXPECT_EQ(c.read_message(), channel_request_msg(8, "ask@test", true));
  c.send(byte_msg(msg::kChannelFailure) + u32(id));
  app.wait();
}

TEST(ChannelThreadingTest, CancelledWaitsLoseNothing) {
  ServiceHarness h;
  auto s = h.connect();
  auto& c = h.client();
  std::unique_ptr<Channel> ch;
  const std::uint32_t id = open_accepted(h, *s, ch, 9, /*window=*/0);
  const auto outcome = h.run<std::string>([&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    char buf[16];
    timer.expires_after(std::chrono::milliseconds(20));
    auto read = co_await (ch->read_some(asio::buffer(buf)) || timer.async_wait(asio::use_awaitable));
    timer.expires_after(std::chrono::milliseconds(20));
    auto write = co_await (ch->write_one(asio::buffer(std::string_view("x"))) || timer.async_wait(asio::use_awaitable));
    std::string out = read.index() == 1 ? "read timed out" : "read finished";
    out += write.index() == 1 ? ", write timed out" : ", write finished";
    co_return out;
  });
  EXPECT_EQ(outcome, "read timed out, write timed out");
  // Neither the connection nor the channel noticed; what comes next is read in full.
  c.send(data_msg(id, "late"));
  c.send(eof_msg(id));
  EXPECT_EQ(h.run<std::string>([&]() { return read_all(*ch); }), "late");
  c.send(adjust_msg(id, 10));
  EXPECT_EQ(h.run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
    auto w = co_await ch->write_one(asio::buffer(std::string_view("after")));
    co_return w.bytes;
  }),
            5u);
  EXPECT_EQ(c.read_message(), data_msg(9, "after"));
}

TEST(ChannelThreadingTest, EchoFromEveryKindOfExecutor) {
  struct Case {
    std::string name;
    bool on_connection_strand;
  };
  for (const auto& tc : std::vector<Case>{{"another strand", false}, {"the connection's strand", true}}) {
    SCOPED_TRACE(tc.name);
    ServiceHarness h;
    auto s = h.connect();
    auto& c = h.client();
    std::unique_ptr<Channel> ch;
    const std::uint32_t id = open_accepted(h, *s, ch, 1);
    std::promise<void> done;
    auto echo = [&]() -> asio::awaitable<void> {
      char buf[1000];
      for (;;) {
        auto r = co_await ch->read_some(asio::buffer(buf));
        if (r.ec) break;
        auto w = co_await ch->write_one(asio::buffer(buf, r.bytes));
        if (w.ec) break;
      }
      ch->shutdown_write();
    };
    asio::co_spawn(tc.on_connection_strand ? s->get_executor() : h.app_executor(), echo,
                   [&](std::exception_ptr) { done.set_value(); });
    const std::string payload = pattern(50000, 11);
    c.send(data_msg(id, payload));
    c.send(eof_msg(id));
    EXPECT_TRUE(read_data(c, payload.size(), 1) == payload);
    EXPECT_EQ(c.read_message(), eof_msg(1));
    done.get_future().wait();
  }
}

}  // namespace
}  // namespace ssh
