/*
 * Exercises PROXY v1 decoding and the Unix-socket listener, with the test acting as the front
 * proxy. Client sockets make blocking calls on the test thread, while the server side runs as
 * coroutines on the two threads of io_. A decoded or accepted stream is flattened into one text
 * with its addresses and remaining bytes, or the error, so an expectation is a single string
 * comparison. That text is complete only at end of stream, which is why clients half-close after
 * writing. Listener tests also check file modes, leftover files and shutdown.
 */
#include "sshtunnel/admission/relay.h"

#include "async/socket_stream.h"
#include "sshtunnel/admission/test_io.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace common::sshrelay {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using unix_socket = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

const std::string kSshId = "SSH-2.0-OpenSSH_9.6\r\n";
const std::string kV4Header = "PROXY TCP4 203.0.113.9 192.0.2.1 51000 22\r\n";
// The s suffix is needed because the text contains NUL bytes: a conversion from a plain literal
// would stop at the first one and leave just four characters.
const std::string kV2Header = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"s + std::string(12, '\1');

// Everything the stream delivers up to the peer's end of stream. The small buffer makes the bytes kept
// behind the header come out over several reads.
asio::awaitable<std::string> readAll(async::Stream& s) {
  std::string out;
  char buf[7];
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf));
    if (ec == asio::error::eof) co_return out;
    // Any other error becomes part of the text, so a reset in mid-stream fails the comparison and
    // shows the bytes that came before it.
    if (ec) co_return out + " <" + ec.message() + ">";
    out.append(buf, n);
  }
}

// "remote -> local | bytes after the header", or "error: ...".
asio::awaitable<std::string> describeDecoded(ingress::DecodeResult r) {
  if (!r) co_return "error: " + r.error().message();
  // r is a by-value parameter and lives in the coroutine frame, so this reference stays good while
  // readAll is suspended.
  auto& c = **r;
  co_return c.remote_address() + " -> " + c.local_address() + " | " + co_await readAll(c);
}

// Permission bits of the path itself, with links not followed. The mask drops the file type but
// keeps the set-id and sticky bits, so a comparison with 0700 also fails if one of those is set. A
// missing path gives -1, which equals no mode.
int mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Uses lstat, so a symbolic link that points to a socket does not count as one.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A missing file reads as an empty string, so comparing with known text also proves that the file
// still exists.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sshrelay-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns once the connection is queued on the listening socket, whether or not the server has
  // taken it yet. Failure throws and so fails the test.
  unix_socket::socket connect(const std::string& path) {
    unix_socket::socket s(clientIo_);
    s.connect(unix_socket::endpoint(path));
    return s;
  }

  // Accepts and reads to the end of the stream in one coroutine, so a failed Accept comes back as
  // "error: ..." text and needs no separate check by the caller.
  asio::awaitable<std::string> acceptAndDescribe(ingress::Listener& l) {
    co_return co_await describeDecoded(co_await l.Accept());
  }

  testio::IoThreads io_;
  asio::io_context clientIo_;  // never run: client sockets are used with blocking calls
  std::string dir_;
};

// decode over a socket pair: the peer's writes arrive as separate reads where timing allows, then the peer
// half-closes (unless it stalls), so the description shows every byte after the header exactly once.
TEST_F(RelayTest, DecodeAcceptsOnlyV1TcpWithASourcePort) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
    // False leaves the client's sending side open, so decode sees neither more bytes nor an end of
    // stream.
    bool hangUp = true;
  };
  std::vector<std::string> trickle;
  // Looping over a std::string leaves out the terminating NUL, which a loop over the bare literal
  // would send as one more byte. Each element is a string of one character, written on its own.
  for (char c : "PROXY TCP6 2001:db8::1 2001:db8::2 51000 22\r\nSSH-2.0-x\r\n"s) trickle.emplace_back(1, c);
  const std::string bulk(300, 'x');
  // Port 0 is refused as a source but accepted as a destination. The stall case sends 14 bytes and
  // then keeps the connection open, so decode must give up by its own time limit, and it reports
  // the same text as for UNKNOWN. A hang-up after the same 14 bytes reports the end of file
  // instead.
  const std::vector<Case> cases = {
      {"v4 header and identification in one write", {kV4Header + kSshId},
       "203.0.113.9:51000 -> 192.0.2.1:22 | " + kSshId},
      {"v6 header arriving a byte at a time", trickle, "[2001:db8::1]:51000 -> [2001:db8::2]:22 | SSH-2.0-x\r\n"},
      {"more data behind the header than the buffer holds", {kV4Header + bulk, "tail"},
       "203.0.113.9:51000 -> 192.0.2.1:22 | " + bulk + "tail"},
      {"destination port 0 is allowed", {"PROXY TCP4 203.0.113.9 192.0.2.1 51000 0\r\n"},
       "203.0.113.9:51000 -> 192.0.2.1:0 | "},
      {"UNKNOWN", {"PROXY UNKNOWN\r\n" + kSshId}, "error: expected PROXY v1 TCP source"},
      {"version 2", {kV2Header + kSshId}, "error: expected PROXY v1 TCP source"},
      {"source port 0", {"PROXY TCP4 203.0.113.9 192.0.2.1 0 22\r\n" + kSshId}, "error: expected PROXY v1 TCP source"},
      {"malformed line", {"PROXY TCP4 203.0.113.9 192.0.2.1 99999 22\r\n"},
       "error: invalid PROXY v1 header: invalid source port"},
      {"client speaking SSH directly", {kSshId}, "error: not a PROXY protocol header"},
      {"hang-up inside the header", {"PROXY TCP4 203"}, "error: read PROXY header: End of file"},
      {"stall inside the header", {"PROXY TCP4 203"}, "error: expected PROXY v1 TCP source", false},
  };
  for (const auto& c : cases) {
    // Two threads run io_.io, so the strand keeps the handlers of this one stream from running at
    // the same time.
    unix_socket::socket server(asio::make_strand(io_.io));
    unix_socket::socket client(clientIo_);
    asio::local::connect_pair(server, client);
    auto raw = std::make_unique<async::UnixStream>(std::move(server));
    // Taken before the call below, because the lambda's capture moves raw away and the order in
    // which arguments are evaluated is not fixed.
    auto executor = raw->get_executor();
    // The lambda itself is passed, not the awaitable it returns: co_spawn then keeps the closure,
    // and the stream captured in it, alive while the coroutine runs.
    auto result = asio::co_spawn(
        executor,
        [raw = std::move(raw)]() mutable -> asio::awaitable<std::string> {
          co_return co_await describeDecoded(co_await decode(std::move(raw)));
        },
        asio::use_future);
    for (const auto& w : c.writes) asio::write(client, asio::buffer(w));
    if (c.hangUp) client.shutdown(unix_socket::socket::shutdown_send);
    // The limit has to be checked before get(), which would block for good on a decode that never
    // ends.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(result.get(), c.want) << c.name;
  }
}

// The front proxy's connection reaches Accept with the client's address, and the identification line
// that shared its packet with the header is delivered intact. Missing directories are created private.
TEST_F(RelayTest, AdmitsTheClientAddressAndKeepsTheBytesAfterTheHeader) {
  const std::string path = dir_ + "/run/relay/ssh.sock";
  auto l = Listen(io_.io, path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->Addr(), path);
  // Both missing levels are checked, since a parent left open to others would not show in the mode
  // of the last directory.
  EXPECT_EQ(mode(dir_ + "/run"), 0700);
  EXPECT_EQ(mode(dir_ + "/run/relay"), 0700);
  EXPECT_TRUE(isSocket(path));
  EXPECT_EQ(mode(path), 0600);

  auto client = connect(path);
  asio::write(client, asio::buffer(kV4Header + kSshId));
  // readAll returns at end of stream, so without this half-close io_.run would wait out its 10 s
  // limit and abort the test program.
  client.shutdown(unix_socket::socket::shutdown_send);
  EXPECT_EQ(io_.run(acceptAndDescribe(**l)), "203.0.113.9:51000 -> 192.0.2.1:22 | " + kSshId);
}

TEST_F(RelayTest, RefusedConnectionsAreClosedAndNeverAccepted) {
  const std::string path = dir_ + "/ssh.sock";
  auto l = Listen(io_.io, path);
  ASSERT_TRUE(l) << l.error().message();
  // The refused source address ends in .7 and the good one below in .9, so a refused connection
  // that slipped through to Accept would show in the final comparison.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"UNKNOWN", "PROXY UNKNOWN\r\n" + kSshId},
      {"version 2", kV2Header + kSshId},
      {"source port 0", "PROXY TCP4 203.0.113.7 192.0.2.1 0 22\r\n" + kSshId},
  };
  for (const auto& [name, bytes] : refused) {
    auto client = connect(path);
    asio::write(client, asio::buffer(bytes));
    // awaitClose counts a reset as closed too, which matters here because the server may close
    // with the identification line still unread.
    EXPECT_EQ(testio::awaitClose(client.native_handle(), 3s), "closed") << name;
  }
  // The next good connection is the first one Accept sees.
  auto good = connect(path);
  asio::write(good, asio::buffer(kV4Header));
  good.shutdown(unix_socket::socket::shutdown_send);
  EXPECT_EQ(io_.run(acceptAndDescribe(**l)), "203.0.113.9:51000 -> 192.0.2.1:22 | ");
}

TEST_F(RelayTest, SilentPeerIsClosedAfterTheHeaderTimeout) {
  const std::string path = dir_ + "/ssh.sock";
  auto l = Listen(io_.io, path);
  ASSERT_TRUE(l) << l.error().message();
  auto client = connect(path);
  // The clock starts after connect returns, when the listener may already be timing the header.
  // The 100 ms allowed below the limit covers that gap, and the 2 s above it leaves room for a
  // slow machine.
  const auto started = Clock::now();
  EXPECT_EQ(testio::awaitClose(client.native_handle(), 6s), "closed");
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, kHeaderTimeout - 100ms);
  EXPECT_LT(waited, kHeaderTimeout + 2s);
}

TEST_F(RelayTest, ListenRefusesPathsItMustNotTake) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& dir)> setup;  // returns the path to listen on
    std::function<std::string(const std::string& path)> want;
  };
  // Gives an expectation that ignores the path, for errors whose text is constant; nonSocket
  // builds its text from the path.
  const auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const auto nonSocket = [](const std::string& path) { return "refusing to replace non-socket " + path; };
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) { return std::string(); }, fixed(kErrRelativePath)},
      {"relative", [](const std::string&) { return std::string("run/ssh.sock"); }, fixed(kErrRelativePath)},
      {"regular file",
       [](const std::string& dir) {
         // The temporary stream is closed at the end of this statement, so the text is in the file
         // before Listen looks at it.
         std::ofstream(dir + "/file") << "keep me";
         return dir + "/file";
       },
       nonSocket},
      {"symbolic link to a file",
       [](const std::string& dir) {
         std::ofstream(dir + "/target") << "keep me";
         // The expected message names the link and not its target, so the check has to apply to
         // the path as given.
         std::filesystem::create_symlink(dir + "/target", dir + "/link");
         return dir + "/link";
       },
       nonSocket},
      {"directory",
       [](const std::string& dir) {
         std::filesystem::create_directory(dir + "/sub");
         return dir + "/sub";
       },
       nonSocket},
  };
  for (const auto& c : cases) {
    // The setup runs first because it both creates the obstacle and returns the path that the
    // expected message is built from. The cases share dir_, so their file names must differ.
    const std::string path = c.setup(dir_);
    auto l = Listen(io_.io, path);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().message(), c.want(path)) << c.name;
  }
  // Besides returning an error, a refusal must leave what it found in place: both files keep their
  // text and the link is still a link.
  EXPECT_EQ(contents(dir_ + "/file"), "keep me");
  EXPECT_EQ(contents(dir_ + "/target"), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link"));
}

// A second server on the same path must not steal the socket from a running one.
TEST_F(RelayTest, SocketInUseIsNotReplaced) {
  const std::string path = dir_ + "/ssh.sock";
  auto first = Listen(io_.io, path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Listen(io_.io, path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kErrInUse);

  // A refused second Listen must not have unlinked or rebound the path either: a new client still
  // has to reach the first listener.
  auto client = connect(path);
  asio::write(client, asio::buffer(kV4Header));
  client.shutdown(unix_socket::socket::shutdown_send);
  EXPECT_EQ(io_.run(acceptAndDescribe(**first)), "203.0.113.9:51000 -> 192.0.2.1:22 | ");
}

// A socket file left by a dead process is replaced, and the new one is private whatever the old mode.
TEST_F(RelayTest, StaleSocketIsReplaced) {
  const std::string path = dir_ + "/ssh.sock";
  {
    // Binding creates the socket file, and closing the descriptor does not remove it.
    unix_socket::acceptor dead(clientIo_, unix_socket::endpoint(path));
  }  // closed without removing the file, as when a process exits
  // Without a leftover file the rest would only repeat the case of a fresh path, so the
  // precondition is asserted.
  ASSERT_TRUE(isSocket(path));
  // A mode other than 0600, so that the check after Listen cannot pass on the old file's
  // permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  auto l = Listen(io_.io, path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(mode(path), 0600);
  auto client = connect(path);
  asio::write(client, asio::buffer(kV4Header + kSshId));
  client.shutdown(unix_socket::socket::shutdown_send);
  EXPECT_EQ(io_.run(acceptAndDescribe(**l)), "203.0.113.9:51000 -> 192.0.2.1:22 | " + kSshId);
}

// Close is final, and a connection still waiting for its header is closed at once rather than at the end
// of its header time.
TEST_F(RelayTest, CloseIsFinal) {
  const std::string path = dir_ + "/ssh.sock";
  auto l = Listen(io_.io, path);
  ASSERT_TRUE(l) << l.error().message();
  auto silent = connect(path);
  auto good = connect(path);
  asio::write(good, asio::buffer(kV4Header));
  good.shutdown(unix_socket::socket::shutdown_send);
  // Connections are taken in order: once the second is accepted, the first is pending.
  EXPECT_EQ(io_.run(acceptAndDescribe(**l)), "203.0.113.9:51000 -> 192.0.2.1:22 | ");

  const auto closing = Clock::now();
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE((*l)->Close()) << "a second Close reports nothing";
  // With nothing left to accept, this must return an error at once; an Accept that kept waiting
  // would run into the 10 s limit of io_.run.
  auto accepted = io_.run((*l)->Accept());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(async::StreamListener::closed(accepted.error())) << accepted.error().message();
  EXPECT_EQ(testio::awaitClose(silent.native_handle(), 3s), "closed");
  // Half the header time is the bound that tells a close caused by Close from one caused by the
  // header timeout.
  EXPECT_LT(Clock::now() - closing, kHeaderTimeout / 2);
  // Must come last: it drops the work guard, so the io threads leave run() once no task is left,
  // and later coroutines would have no thread to run on.
  EXPECT_TRUE(io_.runsOutOfWork(3s)) << "background tasks still running: " << (*l)->BackgroundTasks();
}

}  // namespace
}  // namespace common::sshrelay
