// Request smuggling and response splitting through the edge. Every attack is run against two local
// services: a strict one (Beast's parser) and a lenient one that believes whatever framing it is given,
// the way many small servers do. Whatever a visitor sends, the local service must see exactly the
// requests the edge accepted, and visitors sharing a kept backend connection must each get their own
// response.
#include "sshtunnel/forward/http/proxy.h"

#include "sshtunnel/forward/http/edge_fixture.h"

#include <boost/beast/core/string.hpp>

#include <cstdlib>

namespace {

using namespace edgetest;

// What a lenient service takes a request's body to be: the first Content-Length if there is one, else
// chunks if "chunked" appears anywhere in Transfer-Encoding (sizes read by strtol, so "-1", "0x5" and
// overflowing sizes all mean something to it), else nothing.
asio::awaitable<bool> readMoreInto(tcp::socket& s, std::string& buf) {
  char data[4096];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(data), use_tuple);
  if (ec) co_return false;
  buf.append(data, n);
  co_return true;
}

asio::awaitable<bool> readLine(tcp::socket& s, std::string& buf, std::string& line) {
  std::size_t end;
  while ((end = buf.find("\r\n")) == std::string::npos) {
    if (const bool ok = co_await readMoreInto(s, buf); !ok) co_return false;
  }
  line = buf.substr(0, end);
  buf.erase(0, end + 2);
  co_return true;
}

asio::awaitable<bool> readBytes(tcp::socket& s, std::string& buf, std::size_t n, std::string& out) {
  while (buf.size() < n) {
    if (const bool ok = co_await readMoreInto(s, buf); !ok) co_return false;
  }
  out = buf.substr(0, n);
  buf.erase(0, n);
  co_return true;
}

asio::awaitable<void> lenientService(tcp::socket& s, Backend& b) {
  std::string buf;
  for (;;) {
    std::string line;
    if (const bool ok = co_await readLine(s, buf, line); !ok) co_return;
    StringRequest req;
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
    req.method_string(line.substr(0, sp1));
    req.target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string contentLength;
    bool chunked = false;
    for (;;) {
      if (const bool ok = co_await readLine(s, buf, line); !ok) co_return;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (beast::iequals(name, "Content-Length") && contentLength.empty()) contentLength = value;
      if (beast::iequals(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) chunked = true;
      req.insert(name, value);
    }
    std::string body;
    if (!contentLength.empty()) {
      if (const bool ok = co_await readBytes(s, buf, std::strtoul(contentLength.c_str(), nullptr, 10), body); !ok) co_return;
    } else if (chunked) {
      for (;;) {
        if (const bool ok = co_await readLine(s, buf, line); !ok) co_return;
        const long size = std::strtol(line.c_str(), nullptr, 16);
        if (size <= 0) {
          if (const bool ok = co_await readLine(s, buf, line); !ok) co_return;  // the empty trailer line
          break;
        }
        std::string piece;
        if (const bool ok = co_await readBytes(s, buf, static_cast<std::size_t>(size), piece); !ok) co_return;
        body += piece;
        if (const bool ok = co_await readLine(s, buf, line); !ok) co_return;
      }
    }
    req.body() = body;
    b.record(req);
    const std::string answer = "for " + std::string(req.target()) + " " + std::string(req["Authorization"]);
    const std::string res = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(res), use_tuple);
    if (wec) co_return;
  }
}

// The strict service answers the same way.
Backend::ConnHandler strictService() {
  return Backend::recording([](const Seen& seen) {
    const auto auth = seen.values("Authorization");
    return StringResponse(bhttp::status::ok, 11, "for " + seen.target + " " + (auth.empty() ? "" : auth.front()));
  });
}

// A request that, read with the wrong framing, hides a second one.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: evil.test\r\n\r\n";

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

struct Attack {
  std::string name;
  std::string request;  // the attacker's bytes
  bool accepted;        // forwarded as one request with the attacker's target, or refused with 400
};

std::vector<Attack> attacks(const std::string& host) {
  const std::string h = "Host: " + host + "\r\n";
  const std::string chunkedSmuggle = hex(kSmuggled.size()) + "\r\n" + kSmuggled + "\r\n0\r\n\r\n";
  std::vector<Attack> list = {
      {"Connection names Content-Length",
       "POST /attack HTTP/1.1\r\n" + h + "Connection: Content-Length\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       true},
      {"Connection names Content-Length among others",
       "POST /attack HTTP/1.1\r\n" + h + "Connection: keep-alive, content-length\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       true},
      {"Connection names Transfer-Encoding",
       "POST /attack HTTP/1.1\r\n" + h + "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedSmuggle,
       true},
      {"Connection names Host", "GET /attack HTTP/1.1\r\n" + h + "Connection: Host\r\n\r\n", true},
      {"Content-Length and Transfer-Encoding",
       "POST /attack HTTP/1.1\r\n" + h + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedSmuggle,
       false},
      {"differing Content-Length values",
       "POST /attack HTTP/1.1\r\n" + h + "Content-Length: 3\r\nContent-Length: " +
           std::to_string(kSmuggled.size() + 3) + "\r\n\r\nabc" + kSmuggled,
       false},
  };
  for (const char* te : {"chunked, identity", "xchunked", "gzip", "identity", "chunked, chunked",
                               "gzip, chunked", "chunked\r\nTransfer-Encoding: gzip"}) {
    list.push_back({"Transfer-Encoding: " + std::string(te),
                    "POST /attack HTTP/1.1\r\n" + h + "Transfer-Encoding: " + te + "\r\n\r\n" + chunkedSmuggle, false});
  }
  list.push_back({"chunked on HTTP/1.0",
                  "POST /attack HTTP/1.0\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n" + chunkedSmuggle, false});
  const std::string smuggleLen = hex(kSmuggled.size());
  for (const std::string& size : {std::string("zz"), std::string("-1"), std::string("0x") + smuggleLen,
                                 std::string("1") + std::string(20, '0') + smuggleLen, std::string("+") + smuggleLen}) {
    list.push_back({"chunk size " + size,
                    "POST /attack HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + kSmuggled +
                        "\r\n0\r\n\r\n",
                    false});
  }
  list.push_back({"chunk data longer than its size",
                  "POST /attack HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1\r\nx" + kSmuggled +
                      "\r\n0\r\n\r\n",
                  false});
  return list;
}

class ProxyFramingTest : public EdgeProxyFixture, public ::testing::WithParamInterface<bool> {
 protected:
  Backend::ConnHandler service() {
    if (GetParam()) return strictService();
    return [](tcp::socket& s, Backend& b) { return lenientService(s, b); };
  }
};

// Every attack, then a victim on the same kept backend connection: the service sees the attacker's request
// once (or not at all when the edge refused it) and the victim's once; nobody gets another's answer.
TEST_P(ProxyFramingTest, SmuggledRequestsNeverReachTheService) {
  const int port = startEdge({60s, 120s, nullptr}, sh::TransportLimits{1, 1, 60s});
  int n = 0;
  for (const Attack& attack : attacks("x")) {
    SCOPED_TRACE(attack.name);
    const std::string host = "case" + std::to_string(n++) + ".smuggle.test";
    auto& backend = addBackend(service());
    auto pf = addForward(host, backend.port);
    std::string bytes = attack.request;
    for (std::size_t at; (at = bytes.find("Host: x\r\n")) != std::string::npos;) bytes.replace(at, 9, "Host: " + host + "\r\n");

    Client attacker(port);
    attacker.sendRawMayBeCut(bytes);
    auto res = attacker.read();
    if (attack.accepted) {
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res.body(), "for /attack ");
    } else {
      EXPECT_EQ(res.result_int(), 400u);
      EXPECT_FALSE(res.keep_alive());
      EXPECT_TRUE(attacker.closedByPeer());
    }
    Client victim(port);
    auto answer = victim.roundTrip(get(host, "/victim", {{"Authorization", "Bearer VICTIM-TOKEN"}}));
    EXPECT_EQ(answer.body(), "for /victim Bearer VICTIM-TOKEN");
    if (attack.accepted) {
      Client again(port);
      EXPECT_EQ(again.roundTrip(get(host, "/next")).body(), "for /next ");
    }

    // Once every backend connection has ended, the service's record is final.
    pf->Cancel();
    ASSERT_TRUE(eventually([&] { return backend.ended.load() == backend.accepted.load(); }));
    const std::vector<Seen> seen = backend.seen();
    std::vector<std::string> targets;
    for (const Seen& one : seen) targets.push_back(one.target);
    const std::vector<std::string> expected =
        attack.accepted ? std::vector<std::string>{"/attack", "/victim", "/next"} : std::vector<std::string>{"/victim"};
    EXPECT_EQ(targets, expected);
    for (const Seen& one : seen) EXPECT_EQ(one.value("Host"), host) << one.target;
    if (attack.accepted && !seen.empty()) {
      const Seen& first = seen.front();
      EXPECT_EQ(first.value("X-Real-Ip"), "127.0.0.1");
      EXPECT_EQ(first.value("X-Forwarded-For"), "127.0.0.1");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ProxyFramingTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Strict" : "Lenient"; });

class ProxyResponseFramingTest : public EdgeProxyFixture {};

// A service that answers its very first request with the test's bytes and every other one as the strict
// service does.
Backend::ConnHandler answersFirstWith(std::string bytes) {
  return [bytes](tcp::socket& s, Backend& b) -> asio::awaitable<void> {
    auto normally = [](const Seen& seen) { return StringResponse(bhttp::status::ok, 11, "for " + seen.target); };
    if (b.accepted.load() == 1) {
      beast::flat_buffer buf;
      StringRequest req;
      auto [ec, n] = co_await bhttp::async_read(s, buf, req, use_tuple);
      if (ec) co_return;
      b.record(req);
      co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
    }
    co_await Backend::serveRecording(s, b, normally);
  };
}

// Responses whose framing is broken or says more than one response: the visitor gets 502 (or a cut
// connection once the response had started), and the backend connection is never used again.
TEST_F(ProxyResponseFramingTest, BrokenResponsesEndTheirBackendConnection) {
  const int port = startEdge({60s, 120s, nullptr}, sh::TransportLimits{1, 1, 60s});
  struct Case {
    std::string name;
    std::string response;
    unsigned status;  // 0: the response is cut off
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a second response behind the first",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nspoof!", 200, "first"},
      {"Connection names Content-Length",
       "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 5\r\n\r\nfirst", 200, "first"},
      {"Transfer-Encoding gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nfirst", 502, ""},
      {"Transfer-Encoding and Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", 502, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nfirst\r\n0\r\n\r\n", 0, ""},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nfirst\r\n0\r\n\r\n", 0, ""},
      {"a field over the size limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\nContent-Length: 5\r\n\r\nfirst", 502, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host = "res" + std::to_string(n++) + ".smuggle.test";
    auto& backend = addBackend(answersFirstWith(c.response));
    addForward(host, backend.port);
    Client visitor(port);
    auto res = visitor.roundTrip(get(host, "/first"));
    if (c.status == 0) {
      EXPECT_TRUE(visitor.error) << "a response cut off must not read as complete";
    } else {
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(res.body(), c.body);
      if (c.status == 200) {
        EXPECT_EQ(res[bhttp::field::content_length], "5");
      }
    }
    Client next(port);
    EXPECT_EQ(next.roundTrip(get(host, "/second")).body(), "for /second");
    const bool reused = backend.accepted.load() == 1;
    EXPECT_EQ(reused, c.name == "Connection names Content-Length") << "accepted " << backend.accepted.load();
  }
}

TEST_F(ProxyResponseFramingTest, OverlongRequestFieldGets431) {
  const int port = startEdge();
  auto& backend = addBackend();
  addForward("big.smuggle.test", backend.port);
  Client c(port);
  c.sendRawMayBeCut("GET / HTTP/1.1\r\nHost: big.smuggle.test\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 431u);
  EXPECT_TRUE(backend.seen().empty());
}

// A bad chunk that arrives after the body started streaming: the request is cut at the service (which
// sees no complete request), and the visitor gets 400.
TEST_F(ProxyResponseFramingTest, BadChunkAfterTheBodyStartedStreaming) {
  const int port = startEdge();
  auto& backend = addBackend([](tcp::socket& s, Backend& b) { return lenientService(s, b); });
  addForward("late.smuggle.test", backend.port);
  Client c(port);
  c.sendRaw("POST /late HTTP/1.1\r\nHost: late.smuggle.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  // The edge has sent the start on before the rest arrives.
  ASSERT_TRUE(eventually([&] { return backend.accepted.load() == 1; }));
  c.sendRawMayBeCut("zz\r\n" + kSmuggled + "\r\n0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 400u);
  ASSERT_TRUE(eventually([&] { return backend.ended.load() == 1; }));
  EXPECT_TRUE(backend.seen().empty());
}

}  // namespace
