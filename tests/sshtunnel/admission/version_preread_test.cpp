/*
 * Checks how an SSH client's version line is read ahead of the handshake, how the bytes taken for
 * it are handed back, and which versions are blocked. ScriptStream plays the network: it serves
 * prepared chunks and then end of file, so splits between reads are exact and no socket is needed.
 * The run helper drives one coroutine at a time to its end on the calling thread. The bytes
 * consumed by the reader are what the replay stream is built from, so the tests check their count
 * as well as the parsed line.
 */
#include "sshtunnel/admission/version_preread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace {

namespace asio = boost::asio;

// A stream that hands out scripted chunks, then EOF; writes are kept.
class ScriptStream final : public async::Stream {
 public:
  ScriptStream(asio::io_context& io, std::deque<std::string> chunks) : io_(io), chunks_(std::move(chunks)) {}
  executor_type get_executor() override { return io_.get_executor(); }
  // One call serves bytes from the front chunk alone, even if the buffer has room for more. A
  // chunk that does not fit keeps its rest for the next call: 22 bytes read into a buffer of 10
  // leave 12 at the front.
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer b) override {
    ++reads;
    if (chunks_.empty()) co_return async::IoResult{asio::error::eof, 0};
    auto& c = chunks_.front();
    const std::size_t n = std::min(b.size(), c.size());
    std::memcpy(b.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return async::IoResult{{}, n};
  }
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer>) override { co_return async::IoResult{}; }
  async::error_code shutdown_write() override { return {}; }
  void close() override {}
  std::string remote_address() const override { return "203.0.113.5:4022"; }
  std::string local_address() const override { return "192.0.2.1:22"; }
  int reads = 0;

 private:
  asio::io_context& io_;
  std::deque<std::string> chunks_;
};

// A context that ran out of work stays stopped, and another run() would return at once and leave
// get() blocked. restart() clears that state, which the replay test relies on as it uses one
// context for four calls.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

TEST(VersionPreRead, Cases) {
  const struct {
    std::deque<std::string> chunks;
    std::string line;
    // Counts everything taken from the stream, skipped lines and line endings included:
    // "banner\r\n" is 8 bytes and "SSH-2.0-y\r\n" is 11, which makes 19.
    std::size_t consumed;
    std::string err;  // empty: success
  } cases[] = {
      {{"SSH-2.0-OpenSSH_9.6\r\nKEXINIT..."}, "SSH-2.0-OpenSSH_9.6", 21, ""},
      {{"SSH-2", ".0-x\n", "rest"}, "SSH-2.0-x", 10, ""},
      {{"banner\r\nSSH-2.0-y\r\n"}, "SSH-2.0-y", 19, ""},
      {{"SSH-\n"}, "SSH-", 5, ""},
      {{"SSH\n"}, "", 4, "End of file"},
      {{std::string(255, 'a')}, "", 255, "SSH client version line too long"},
      {{std::string(254, 'a') + "\n"}, "", 255, "End of file"},
      {{std::string(5 * 250, 'a')}, "", 255, "SSH client version line too long"},
      {{[] {
         std::string s;
         for (int i = 0; i < 5; ++i) s += std::string(249, 'x') + "\n";
         return s;
       }()},
       "",
       1250,
       "SSH client version line not found"},
  };
  // The 255-byte cases mark the line limit: 255 bytes without a newline are too long, while 254
  // and a newline pass as a line and the reader goes on to the end of file. Five lines of 250
  // bytes give "not found" and not "End of file", so there the reader stops by itself at 1250.
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptStream s(io, c.chunks);
    auto r = run(io, sshtunnel::readSSHClientVersionPrefix(s));
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.consumed.size(), c.consumed);
    if (c.err.empty()) {
      // The message is evaluated only when the expectation fails, so an empty err is not
      // dereferenced here.
      EXPECT_FALSE(r.err.has_value()) << r.err->message();
    } else {
      ASSERT_TRUE(r.err.has_value()) << c.line;
      EXPECT_EQ(r.err->message(), c.err);
    }
  }
}

TEST(VersionPreRead, ReplayServesConsumedBytesFirstAndNeverMixes) {
  asio::io_context io;
  auto inner = std::make_unique<ScriptStream>(io, std::deque<std::string>{"SSH-2.0-OpenSSH_9.6\r\n", "NEXT"});
  // Moving the unique_ptr hands over ownership without moving the object, so the prefix can be
  // read through raw first and the same stream given to the replay afterwards.
  auto* raw = inner.get();
  auto pre = run(io, sshtunnel::readSSHClientVersionPrefix(*raw));
  ASSERT_EQ(pre.consumed, "SSH-2.0-OpenSSH_9.6\r\n");
  sshtunnel::sshClientVersionReplayConn replay(std::move(inner), pre.consumed);
  char buf[64];
  auto r1 = run(io, replay.read_some(asio::buffer(buf, 10)));
  EXPECT_EQ(std::string(buf, r1.bytes), "SSH-2.0-Op");
  // The buffer has room for 64 bytes but only the 11 kept ones come back. "NEXT" has to wait for a
  // read of its own.
  auto r2 = run(io, replay.read_some(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, r2.bytes), "enSSH_9.6\r\n");
  auto r3 = run(io, replay.read_some(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, r3.bytes), "NEXT");
  EXPECT_EQ(replay.remote_address(), "203.0.113.5:4022");
}

// The match is exact and case-sensitive over the whole line: added text, lower case or a different
// final digit makes it a version that is not blocked.
TEST(VersionPreRead, Blocklist) {
  EXPECT_TRUE(sshtunnel::isBlockedClientVersion("SSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u2"));
  EXPECT_TRUE(sshtunnel::isBlockedClientVersion("SSH-2.0-OpenSSH_7.9p1 Raspbian-10+deb10u2"));
  EXPECT_FALSE(sshtunnel::isBlockedClientVersion("SSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u2 extra"));
  EXPECT_FALSE(sshtunnel::isBlockedClientVersion("ssh-2.0-openssh_7.9p1 debian-10+deb10u2"));
  EXPECT_FALSE(sshtunnel::isBlockedClientVersion("SSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u3"));
}

}  // namespace
