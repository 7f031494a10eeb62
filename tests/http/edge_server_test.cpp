/*
 * Sends raw HTTP bytes to an edge server on a loopback port and checks both the answer and whether
 * the connection stays open. Most tests use the describe handler, whose answer reports the request
 * as the handler saw it, so normalisation and body reading become visible to the client. The cases
 * cover refused requests, rewritten targets, unread bodies, framing without a length, and
 * timeouts.
 */
#include "http/edge_server.h"

#include "http/edge_server_fixture.h"

namespace {

using namespace edgetest;

// Answers with what it saw: method, Host and target, and how much body it read.
asio::awaitable<void> describe(sh::ResponseWriter& w, sh::IncomingRequest& r) {
  std::size_t bodyBytes = 0;
  // With "X-Read-Body: no" the body is left untouched, which hands the server the decision to
  // drain it or to close the connection.
  if (r.HasBody() && r.Header()["X-Read-Body"] != "no") {
    co_await r.Continue();
    for (;;) {
      asio::const_buffer piece;
      const auto ec = co_await r.ReadBody(piece);
      // An empty piece marks the end of the body. An error ends the loop too, and the answer then
      // gives the bytes counted so far.
      if (ec || piece.size() == 0) break;
      bodyBytes += piece.size();
    }
  }
  const std::string text = std::string(r.Header().method_string()) + " " +
                           std::string(r.Header()[bhttp::field::host]) + " " + std::string(r.Header().target()) +
                           " " + std::to_string(bodyBytes);
  // The declared length matches the text exactly, so the client can tell where the answer ends and
  // reuse the connection.
  w.Header().set(bhttp::field::content_length, std::to_string(text.size()));
  if (co_await w.WriteHeader()) co_return;
  // The buffer does not own its bytes; text stays alive in the coroutine frame until the write has
  // finished.
  co_await w.Write(asio::buffer(text));
}

TEST_F(EdgeServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  const int port = start(describe);
  const struct {
    const char* name;
    std::string request;
    unsigned status;
    const char* body;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"huge header", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1100000, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"other major version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    // A new client for each row, because a refusal closes the connection.
    Client c(port);
    c.sendRaw(tc.request);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), tc.status) << tc.name;
    EXPECT_EQ(res.body(), tc.body) << tc.name;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
  }
}

TEST_F(EdgeServerTest, RequestsAreNormalised) {
  const int port = start(describe);
  // The seen column is method, host, target and body bytes. An absolute target supplies the host
  // and is cut down to path and query, with "/" put in when the path is absent. In the last row
  // the host is empty, which leaves two spaces in a row.
  const struct {
    const char* name;
    const char* request;
    const char* seen;
  } cases[] = {
      {"origin form", "GET /a?b=1 HTTP/1.1\r\nHost: Origin.test\r\n\r\n", "GET Origin.test /a?b=1 0"},
      {"absolute form wins over Host", "GET http://Abs.test:81/x?y=2 HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET Abs.test:81 /x?y=2 0"},
      {"absolute form without path", "GET https://abs.test?q HTTP/1.1\r\nHost: other\r\n\r\n", "GET abs.test /?q 0"},
      {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\n\r\n", "GET  /old 0"},
  };
  for (const auto& tc : cases) {
    Client c(port);
    c.sendRaw(tc.request);
    EXPECT_EQ(c.read().body(), tc.seen) << tc.name;
  }
}

TEST_F(EdgeServerTest, KeptAliveConnectionsSkipSmallUnreadBodiesAndCloseOnLargeOnes) {
  const int port = start(describe);
  Client c(port);
  // Small unread body: drained, and the next request on the same connection is served.
  c.sendRaw("POST /1 HTTP/1.1\r\nHost: k\r\nX-Read-Body: no\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(c.read().body(), "POST k /1 0");
  // This answer also proves the drain: had the ten digits stayed in the stream, they would have
  // been read as the start of this request. The chunked body counts as 3 bytes, without its
  // framing.
  c.sendRaw("POST /2 HTTP/1.1\r\nHost: k\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body(), "POST k /2 3");
  // A large unread body is not worth reading: the connection ends after the response.
  const std::string big(600 * 1024, 'z');
  c.sendRaw("POST /3 HTTP/1.1\r\nHost: k\r\nX-Read-Body: no\r\nContent-Length: " + std::to_string(big.size()) +
            "\r\n\r\n");
  // The server may close before the 614400 bytes have been sent, so a send that is cut short is
  // acceptable here.
  c.sendRawMayBeCut(big);
  EXPECT_EQ(c.read().body(), "POST k /3 0");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(EdgeServerTest, BodiesWithoutLengthAreChunkedOrCloseDelimited) {
  // This handler sets no Content-Length, so the server has to mark the end of the body by other
  // means, depending on the HTTP version of the request.
  const int port = start([](sh::ResponseWriter& w, sh::IncomingRequest&) -> asio::awaitable<void> {
    if (co_await w.WriteHeader()) co_return;
    for (const char* piece : {"first,", "second,", "third"}) {
      if (co_await w.Write(asio::buffer(std::string_view(piece)))) co_return;
    }
    co_await w.Finish();
  });
  {
    Client c(port);
    c.sendRaw("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto res = c.read();
    EXPECT_TRUE(res.chunked());
    EXPECT_EQ(res.body(), "first,second,third");
    EXPECT_EQ(c.roundTrip(get("a")).body(), "first,second,third");  // kept alive
  }
  {
    Client c(port);
    // HTTP/1.0 has no chunked coding, so here the end of the connection marks the end of the body.
    c.sendRaw("GET / HTTP/1.0\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.version(), 10u);
    EXPECT_FALSE(res.chunked());
    EXPECT_EQ(res.body(), "first,second,third");
  }
}

TEST_F(EdgeServerTest, ReadTimeoutEndsStalledAndIdleConnections) {
  // The read timeout is 100ms and the write timeout 1s. They are kept far apart so that the
  // elapsed time tells which of them ended a connection.
  const int port = start(describe, {100ms, 1s, nullptr});
  {
    Client c(port);
    c.sendRaw("GET / HTTP/1.1\r\nHost: a\r\n");  // and nothing more
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedByPeer());
    // The bound lies below the 1s write timeout, so the close must have come from the read
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  }
  {
    Client c(port);
    EXPECT_EQ(c.roundTrip(get("a")).result_int(), 200u);
    EXPECT_TRUE(c.closedByPeer());  // idle past the read timeout
  }
}

}  // namespace
