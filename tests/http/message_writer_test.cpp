/*
 * Compares the bytes produced by the project's HTTP message writing with a reference. Headers are
 * checked against Beast's own output, and bodies are sent through a real socket pair and compared
 * with framing spelled out by hand. A MessageWriter is used in the order Start, WriteHeader with
 * the first part of the body, WritePiece for further parts, and Finish.
 */
#include "http/message_writer.h"

#include "async/socket_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace sshtunnel::http {
namespace {

namespace local = boost::asio::local;

// The reference: Beast's stream operator for a header, which includes the blank line at the end.
template <bool isRequest>
std::string beastBytes(const bhttp::header<isRequest>& h) {
  std::ostringstream os;
  os << h;
  return os.str();
}

template <bool isRequest>
std::string ourBytes(const bhttp::header<isRequest>& h) {
  // Starts out non-empty so that a formatHeader that appended instead of replacing would fail the
  // comparison.
  std::string out = "left over from a previous message";
  formatHeader(h, out);
  return out;
}

TEST(MessageWriterTest, HeadersAreTheBytesBeastWrites) {
  std::vector<bhttp::request_header<>> requests(3);
  // Between them the requests cover both HTTP versions, an unknown field name, an empty value and
  // a repeated field.
  requests[0].method(bhttp::verb::get);
  requests[0].target("/a?b=c");
  requests[0].version(11);
  requests[0].set(bhttp::field::host, "x.example");
  requests[0].insert("X-Odd-Name", "");
  requests[0].insert(bhttp::field::accept, "*/*");
  requests[1].method_string("PURGE");  // a method Beast has no code for
  requests[1].target("*");
  requests[1].version(10);
  requests[2].method(bhttp::verb::post);
  requests[2].target("/");
  requests[2].version(11);
  requests[2].insert(bhttp::field::set_cookie, "a=1");
  requests[2].insert(bhttp::field::set_cookie, "b=2");  // repeated fields keep their order
  for (const auto& h : requests) EXPECT_EQ(ourBytes(h), beastBytes(h)) << h.method_string();

  // Covers a standard reason, a status without one, a reason set by hand, and a switch of
  // protocols.
  std::vector<bhttp::response_header<>> responses(4);
  responses[0].result(bhttp::status::ok);
  responses[0].version(11);
  responses[0].set(bhttp::field::content_length, "3");
  responses[1].result(299);  // no reason known: Beast writes its placeholder
  responses[1].version(11);
  responses[2].result(bhttp::status::not_found);
  responses[2].reason("Gone Fishing");
  responses[2].version(10);
  responses[3].result(bhttp::status::switching_protocols);
  responses[3].version(11);
  responses[3].set(bhttp::field::connection, "Upgrade");
  responses[3].set(bhttp::field::upgrade, "websocket");
  for (const auto& h : responses) EXPECT_EQ(ourBytes(h), beastBytes(h)) << h.result_int();
}

// Runs `write` against one end of a socket pair and returns everything the other end received.
std::string written(const std::function<asio::awaitable<void>(async::Stream&)>& write) {
  asio::io_context io;
  local::stream_protocol::socket a(io), b(io);
  local::connect_pair(a, b);
  async::UnixStream stream(std::move(a));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await write(stream);
    // Closing gives the reader its end of file; without it the read below would wait for ever.
    stream.close();
  }, asio::detached);
  // Reading begins after run() returns, so what write sends must fit in the socket buffers. A
  // larger message would leave the coroutine waiting for room that never comes.
  io.run();
  std::string received;
  boost::system::error_code ec;
  // Reads until an error, which is the expected end of file. The overload taking ec is needed
  // because the other one would throw at that point.
  asio::read(b, asio::dynamic_buffer(received), ec);
  return received;
}

TEST(MessageWriterTest, BodiesAreFramedAsTheHeaderSays) {
  bhttp::response_header<> h;
  h.version(11);
  h.result(bhttp::status::ok);
  const std::string head = beastBytes(h);
  struct Case {
    bool chunked;
    std::string first;
    std::vector<std::string> pieces;
    std::string body;  // what follows the header on the wire
  };
  // Chunk sizes are hexadecimal, so 26 bytes are announced as 1a. An empty piece must write
  // nothing in chunked mode, since a chunk of size zero would end the body early; the closing "0"
  // chunk comes from Finish. Without chunking the pieces simply follow one another.
  const std::vector<Case> cases = {
      {true, "hello", {"", std::string(26, 'z')}, "5\r\nhello\r\n1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"},
      {true, "", {}, "0\r\n\r\n"},
      {false, "hello", {" world", ""}, "hello world"},
      {false, "", {}, ""},
  };
  for (const auto& c : cases) {
    MessageWriter mw;
    mw.Start(h, c.chunked);
    // The captures by reference are sound because written() runs the coroutine to its end before
    // it returns.
    const std::string got = written([&](async::Stream& s) -> asio::awaitable<void> {
      // (Each result awaited into a variable first: GCC 12 miscompiles co_await inside a condition.)
      error_code ec = co_await mw.WriteHeader(s, asio::buffer(c.first));
      EXPECT_FALSE(ec);
      for (const auto& piece : c.pieces) {
        ec = co_await mw.WritePiece(s, asio::buffer(piece));
        EXPECT_FALSE(ec);
      }
      ec = co_await mw.Finish(s);
      EXPECT_FALSE(ec);
    });
    EXPECT_EQ(got, head + c.body) << (c.chunked ? "chunked " : "length ") << c.first;
  }
}

}  // namespace
}  // namespace sshtunnel::http
