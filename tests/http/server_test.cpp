#include "http/server.h"

#include "http/edge_server_fixture.h"

namespace {

using namespace edgetest;
using WholeResponsesTest = EdgeServerTest;

// Stage deadlines as the monitoring and admin listeners use them, with the stages under test shortened.
sh::EdgeServerOptions stages(std::chrono::nanoseconds header = 60s, std::chrono::nanoseconds idle = 60s,
                             std::chrono::nanoseconds body = 60s, std::chrono::nanoseconds write = 60s) {
  sh::EdgeServerOptions options{body, write, nullptr};
  options.stage_deadlines = true;
  options.header_timeout = header;
  options.idle_timeout = idle;
  return options;
}

// Answers with the method, the target and the body it was given.
sh::Handler echo(std::atomic<int>* calls = nullptr) {
  return [calls](sh::Request& req, const sh::RequestInfo&) -> asio::awaitable<sh::Response> {
    if (calls) ++*calls;
    co_return sh::TextResponse(req, bhttp::status::ok,
                               std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body());
  };
}

// Refuses a request that says it comes from a stranger, from its header alone.
std::optional<sh::Response> screenStrangers(const sh::Request& req) {
  if (req["X-Stranger"] != "yes") return std::nullopt;
  return sh::TextResponse(req, bhttp::status::unauthorized, "unauthorized");
}

TEST_F(WholeResponsesTest, KeptAliveConnectionServesWholeAnswersAndHeadAnswersWithoutBody) {
  const int port = start(sh::WholeResponses(echo(), 64, screenStrangers), stages());
  Client c(port);
  auto res = c.roundTrip(get("a", "/x"));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "GET /x \n");
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res[bhttp::field::content_length], "8");
  EXPECT_FALSE(res.chunked());

  // On the same connection: a HEAD answer keeps the GET answer's length and sends no body, so the next
  // answer is read whole after it.
  auto head = get("a", "/x");
  head.method(bhttp::verb::head);
  res = c.roundTrip(head);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[bhttp::field::content_length], "9");  // "HEAD /x \n"
  c.sendRaw("POST /y HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body(), "POST /y abcde\n");

  // An HTTP/1.0 request without keep-alive ends its connection.
  c.sendRaw("GET /z HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read().body(), "GET /z \n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(WholeResponsesTest, RefusalsComeBeforeTheHandlerAndCloseTheConnection) {
  std::atomic<int> calls{0};
  const int port = start(sh::WholeResponses(echo(&calls), 16, screenStrangers), stages());
  const struct {
    const char* name;
    std::string head;
    std::string body;  // may be cut: the server need not read it
    unsigned status;
    const char* answer;
  } cases[] = {
      {"screened from the header, body never awaited",
       "POST / HTTP/1.1\r\nHost: a\r\nX-Stranger: yes\r\nContent-Length: 100000\r\n\r\n", "", 401, "unauthorized\n"},
      {"declared length over the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n",
       std::string(17, 'x'), 400, "400 Bad Request"},
      {"chunked body over the limit", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10\r\n" + std::string(16, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n", 400, "400 Bad Request"},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nabc\r\n", 400,
       "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    Client c(port);
    c.sendRaw(tc.head);
    c.sendRawMayBeCut(tc.body);
    auto res = c.read();
    EXPECT_EQ(res.result_int(), tc.status) << tc.name;
    EXPECT_EQ(res.body(), tc.answer) << tc.name;
    EXPECT_FALSE(res.keep_alive()) << tc.name;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WholeResponsesTest, EachStageHasItsOwnDeadline) {
  // The handler takes longer than the write deadline: a handler's own time is not bounded.
  const sh::Handler slow = [](sh::Request& req, const sh::RequestInfo&) -> asio::awaitable<sh::Response> {
    if (req.target() == "/slow") {
      asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
      co_await wait.async_wait(use_tuple);
    }
    co_return sh::TextResponse(req, bhttp::status::ok, "done");
  };
  const struct {
    const char* name;
    sh::EdgeServerOptions options;
    std::string first;  // a request answered first on the connection, if any
    std::string then;   // what the client sends next, and then nothing more
    bool answered;      // whether that is answered (else the connection ends without a word)
  } cases[] = {
      {"a header that never ends", stages(50ms), "", "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"idle after a kept-alive answer", stages(60s, 50ms), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
      {"a body that never ends", stages(60s, 60s, 50ms), "", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n{",
       false},
      {"a handler slower than the write deadline", stages(60s, 60s, 60s, 10ms), "",
       "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n", true},
  };
  for (const auto& tc : cases) {
    const int port = start(sh::WholeResponses(slow, 64), tc.options);
    Client c(port);
    if (!tc.first.empty()) {
      c.sendRaw(tc.first);
      EXPECT_EQ(c.read().body(), "done\n") << tc.name;
    }
    c.sendRaw(tc.then);
    if (tc.answered) {
      EXPECT_EQ(c.read().body(), "done\n") << tc.name;
    } else {
      EXPECT_TRUE(c.closedByPeer()) << tc.name;
    }
  }
}

}  // namespace
