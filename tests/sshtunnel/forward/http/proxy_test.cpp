/*
 * Runs an edge on a loopback port and checks HTTP exchanges through it from both ends: which
 * forward a Host leads to, which fields are dropped, replaced or passed on, how bodies stream, and
 * when backend connections are kept, resent on, or cut. A test starts the edge, usually adds a
 * scripted or recording backend, ties a host name to that backend's port, and then plays the
 * visitor with a client socket. What the visitor reads is compared with what the backend recorded.
 * Reuse and closing show in the backend's accepted and ended counters; closing happens on its own
 * time, so those checks poll instead of looking once.
 */
#include "sshtunnel/forward/http/proxy.h"

#include "sshtunnel/forward/http/edge_fixture.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/steady_timer.hpp>

namespace {

using namespace edgetest;
using sshtunnel::ssh2::ProxyConfig;

// Adds nothing to the fixture but a suite name of its own. GoogleTest builds a new fixture object
// for each test, so a test has to set up its own edge, backends and forwards.
class ProxyTest : public EdgeProxyFixture {};

// A name nobody claimed and a name whose channel is refused must look the same to the visitor: 502
// with nothing in the body. The third host adds a port to the refused name, so the lookup also has
// to cope with one on this path.
TEST_F(ProxyTest, FailuresAnswer502WithEmptyBody) {
  const int port = startEdge();
  addForward("refused.proxy.test", 0);  // the user's client refuses every channel
  for (const char* host : {"unknown.proxy.test", "refused.proxy.test", "refused.proxy.test:8080"}) {
    Client c(port);
    auto res = c.roundTrip(get(host));
    EXPECT_EQ(res.result_int(), 502u) << host;
    EXPECT_EQ(res.body(), "") << host;
    // The explicit zero length is what tells the visitor that the response is over while the
    // connection stays open; the second round trip on the same client depends on that.
    EXPECT_EQ(res[bhttp::field::content_length], "0") << host;
    // The visitor's connection survives a failed backend.
    auto again = c.roundTrip(get(host));
    EXPECT_EQ(again.result_int(), 502u) << host;
  }
}

// One forward, registered in lower case, has to be found under five spellings. In the last one the
// trailing dot is at the end of the name only once ":8080" has been taken off, so the port must go
// first.
TEST_F(ProxyTest, RoutesByLowerCaseHostWithoutPortAndKeepsTheVisitorsHost) {
  const int port = startEdge();
  auto& backend = addBackend();
  addForward("mixed.proxy.test", backend.port);
  for (const char* host : {"mixed.proxy.test", "MiXeD.Proxy.Test", "MIXED.proxy.test:8080", "mixed.proxy.test.",
                           "mixed.proxy.test.:8080"}) {
    Client c(port);
    auto res = c.roundTrip(get(host, "/p?q=1"));
    EXPECT_EQ(res.result_int(), 200u) << host;
    EXPECT_EQ(res.body(), "ok") << host;
    // The comparison is with the exact spelling sent, so lower-casing and trimming may serve the
    // lookup but must not leak into the Host the service gets.
    EXPECT_EQ(backend.last().value("Host"), host);
    EXPECT_EQ(backend.last().target, "/p?q=1");
  }
}

// The visitor sends two X-Forwarded-For values and a range of similar fields. The edge must put
// its own value in place of those it writes, drop the others that claim a client address, and
// leave unrelated names alone.
TEST_F(ProxyTest, ClientForwardingHeadersAreReplacedByTrustedOnes) {
  const int port = startEdge();
  auto& backend = addBackend();
  addForward("fwd.proxy.test", backend.port);
  Client c(port);
  // Mixed case and a port in the Host make the X-Forwarded-Host expectation meaningful: it must
  // carry "Fwd.proxy.test:81" as sent, not the form used for routing.
  auto res = c.roundTrip(get("Fwd.proxy.test:81", "/",
                             {{"X-Forwarded-For", "6.6.6.6"},
                              {"X-Forwarded-For", "7.7.7.7"},
                              {"X-Real-Ip", "6.6.6.6"},
                              {"True-Client-IP", "6.6.6.6"},
                              {"CF-Connecting-IP", "6.6.6.6"},
                              {"Fly-Client-IP", "6.6.6.6"},
                              {"Forwarded", "for=6.6.6.6"},
                              {"X-Forwarded-Host", "evil.test"},
                              {"X-Forwarded-Proto", "https"},
                              // Names that some frameworks fold into the ones above, or read as the client.
                              {"X_Forwarded_For", "6.6.6.6"},
                              {"x_real_ip", "6.6.6.6"},
                              {"X_FORWARDED_PROTO", "https"},
                              {"X-Client-IP", "6.6.6.6"},
                              {"X_Cluster_Client_IP", "6.6.6.6"},
                              {"X-Forwarded-Port", "443"}}));
  ASSERT_EQ(res.result_int(), 200u);
  const Seen seen = backend.last();
  const struct {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"X-Forwarded-For", {"127.0.0.1"}},
      {"X-Real-Ip", {"127.0.0.1"}},
      {"X-Forwarded-Proto", {"http"}},
      {"X-Forwarded-Host", {"Fwd.proxy.test:81"}},
      {"Host", {"Fwd.proxy.test:81"}},
      {"True-Client-IP", {}},
      {"CF-Connecting-IP", {}},
      {"Fly-Client-IP", {}},
      {"Forwarded", {}},
      {"X_Forwarded_For", {}},
      {"x_real_ip", {}},
      {"X_FORWARDED_PROTO", {}},
      {"X-Client-IP", {}},
      {"X_Cluster_Client_IP", {}},
      {"X-Forwarded-Port", {"443"}},  // not a name the edge writes or reads: passed on
  };
  for (const auto& tc : cases) EXPECT_EQ(seen.values(tc.name), tc.want) << tc.name;
}

TEST_F(ProxyTest, InternalHeadersAreRemovedInBothDirections) {
  const int port = startEdge();
  // The service sets reserved names in several letter cases next to two ordinary ones, so the
  // response side has to match without regard to case and still let the rest through.
  auto& backend = addBackend(Backend::recording([](const Seen&) {
    StringResponse res(bhttp::status::ok, 11, "ok");
    res.set("X-Zelvio-Tunnel-ID", "t1");
    res.set("x-zelvio-anything", "a");
    res.set("X-ZELVIO-Shouting", "b");
    res.set("Zelvio-Agent-IP", "10.0.0.1");
    res.set("X-Zelvio-Admin-Token", "secret");
    res.set("X-Kept", "yes");
    res.set("Zelvio-Other", "kept too");
    return res;
  }));
  addForward("internal.proxy.test", backend.port);
  Client c(port);
  auto res = c.roundTrip(get("internal.proxy.test", "/",
                             {{"X-Zelvio-Admin-Token", "stolen"},
                              {"x-zelvio-tunnel-user-id", "u"},
                              {"X-Zelvio-Tunnel-Paid", "1"},
                              {"X-Zelvio-Interstitial-Free", "1"},
                              {"X-Visitor", "kept"}}));
  ASSERT_EQ(res.result_int(), 200u);
  const Seen seen = backend.last();
  // Spelled differently here than in the request for the user id field, whose lower-case form must
  // be removed as well.
  for (const char* name : {"X-Zelvio-Admin-Token", "X-Zelvio-Tunnel-User-ID", "X-Zelvio-Tunnel-Paid",
                           "X-Zelvio-Interstitial-Free"}) {
    EXPECT_TRUE(seen.values(name).empty()) << "request header reached the service: " << name;
  }
  EXPECT_EQ(seen.value("X-Visitor"), "kept");
  for (const char* name :
       {"X-Zelvio-Tunnel-ID", "X-Zelvio-Anything", "X-Zelvio-Shouting", "Zelvio-Agent-IP", "X-Zelvio-Admin-Token"}) {
    EXPECT_EQ(res.count(name), 0u) << "response header reached the visitor: " << name;
  }
  EXPECT_EQ(res["X-Kept"], "yes");
  // Marks the limit of the rule: this name shares its first word with a removed one, yet passes.
  // Widening the match to that whole prefix would break services that use such names.
  EXPECT_EQ(res["Zelvio-Other"], "kept too");
}

// A field belongs to one hop either because it is a known hop-by-hop name or because the
// Connection field lists it. Both kinds are sent in both directions, with X-End-To-End as the
// control that must get through.
TEST_F(ProxyTest, HopByHopHeadersStayOnTheirHop) {
  const int port = startEdge();
  auto& backend = addBackend(Backend::recording([](const Seen&) {
    StringResponse res(bhttp::status::ok, 11, "ok");
    // Naming X-Backend-Hop here is what makes it hop-by-hop; without this line it would be an
    // ordinary field and the visitor would rightly receive it.
    res.set(bhttp::field::connection, "X-Backend-Hop");
    res.set("X-Backend-Hop", "1");
    res.set("Keep-Alive", "timeout=5");
    res.set("X-End-To-End", "1");
    return res;
  }));
  addForward("hop.proxy.test", backend.port);
  Client c(port);
  auto res = c.roundTrip(get("hop.proxy.test", "/",
                             {{"Connection", "keep-alive, X-Visitor-Hop"},
                              {"X-Visitor-Hop", "1"},
                              {"Keep-Alive", "timeout=5"},
                              {"Proxy-Authorization", "Basic eDp5"},
                              {"Proxy-Connection", "keep-alive"},
                              {"Te", "trailers"},
                              {"X-End-To-End", "1"}}));
  ASSERT_EQ(res.result_int(), 200u);
  const Seen seen = backend.last();
  // X-Visitor-Hop is dropped because the visitor's Connection field lists it. The other four are
  // not listed there and must go by their names alone.
  for (const char* name : {"X-Visitor-Hop", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "Te"}) {
    EXPECT_TRUE(seen.values(name).empty()) << "request header passed a hop: " << name;
  }
  EXPECT_EQ(seen.value("X-End-To-End"), "1");
  EXPECT_EQ(res.count("X-Backend-Hop"), 0u);
  EXPECT_EQ(res.count("Keep-Alive"), 0u);
  EXPECT_EQ(res["X-End-To-End"], "1");
}

// Two forwards share one backend, so the differences in what it records come from their options
// and not from the service.
TEST_F(ProxyTest, ProxyOptionsShapeTheRequest) {
  const int port = startEdge();
  auto& backend = addBackend();
  ProxyConfig hostHeader;
  hostHeader.HostHeader = "localhost:3000";
  addForward("hostheader.proxy.test", backend.port, hostHeader);
  ProxyConfig headers;
  headers.RequestHeaders = {{"X-Api-Key", "k1"}, {"Accept", "text/plain"}};
  // One entry has to remove every field of that name in any letter case: the request below carries
  // both "Cookie" and "cookie", and "x-debug" for "X-Debug".
  headers.RemoveRequestHeaders = {"Cookie", "X-Debug"};
  addForward("headers.proxy.test", backend.port, headers);

  {
    Client c(port);
    ASSERT_EQ(c.roundTrip(get("hostheader.proxy.test:8443")).result_int(), 200u);
    const Seen seen = backend.last();
    EXPECT_EQ(seen.values("Host"), std::vector<std::string>{"localhost:3000"});
    // The forwarding headers still tell the visitor's host.
    EXPECT_EQ(seen.value("X-Forwarded-Host"), "hostheader.proxy.test:8443");
  }
  {
    Client c(port);
    ASSERT_EQ(c.roundTrip(get("headers.proxy.test", "/",
                              {{"X-Api-Key", "visitor1"},
                               {"X-Api-Key", "visitor2"},
                               {"Cookie", "a=1"},
                               {"cookie", "b=2"},
                               {"x-debug", "1"},
                               {"Accept", "*/*"}}))
                  .result_int(),
              200u);
    const Seen seen = backend.last();
    EXPECT_EQ(seen.values("X-Api-Key"), std::vector<std::string>{"k1"});
    EXPECT_EQ(seen.values("Accept"), std::vector<std::string>{"text/plain"});
    EXPECT_TRUE(seen.values("Cookie").empty());
    EXPECT_TRUE(seen.values("X-Debug").empty());
    // Without a HostHeader option the visitor's Host goes through unchanged, which the first
    // forward cannot show.
    EXPECT_EQ(seen.values("Host"), std::vector<std::string>{"headers.proxy.test"});
  }
}

// The status is 307 because it obliges the visitor to repeat the same method and body at the new
// address; with 302 many clients turn a POST into a GET.
TEST_F(ProxyTest, HttpsOnlyRedirectsPlainRequestsWithoutForwardingThem) {
  const int port = startEdge();
  auto& backend = addBackend();
  ProxyConfig httpsOnly;
  httpsOnly.HTTPSOnly = true;
  addForward("secure.proxy.test", backend.port, httpsOnly);
  const struct {
    bhttp::verb method;
    const char* host;
    const char* target;
    const char* location;
  } cases[] = {
      {bhttp::verb::get, "secure.proxy.test", "/a/b?x=1&y=2", "https://secure.proxy.test/a/b?x=1&y=2"},
      {bhttp::verb::post, "Secure.Proxy.Test:8080", "/form", "https://Secure.Proxy.Test:8080/form"},
      {bhttp::verb::head, "secure.proxy.test", "/", "https://secure.proxy.test/"},
  };
  for (const auto& tc : cases) {
    Client c(port);
    StringRequest req(tc.method, tc.target, 11);
    req.set(bhttp::field::host, tc.host);
    auto res = c.roundTrip(req);
    EXPECT_EQ(res.result_int(), 307u) << tc.location;
    // With no HTTPS listener address set, the location keeps the visitor's authority as it was
    // sent, letter case and port included, followed by the untouched path and query.
    EXPECT_EQ(res[bhttp::field::location], tc.location);
  }
  // With an HTTPS listener the redirect goes to its port (none for 443), whatever port the visitor used.
  const struct {
    const char* listen;
    const char* location;
  } withListener[] = {
      {"127.0.0.1:8443", "https://Secure.Proxy.Test:8443/form"},
      {"[::]:443", "https://Secure.Proxy.Test/form"},
  };
  for (const auto& tc : withListener) {
    // Set on the running edge, and each pass replaces the address of the one before. The port
    // comes after the last colon, since "[::]:443" has colons inside its brackets; 443 is the
    // default for https and is therefore left out of the location.
    proxy().SetHTTPSListenAddr(tc.listen);
    Client c(port);
    StringRequest req(bhttp::verb::post, "/form", 11);
    req.set(bhttp::field::host, "Secure.Proxy.Test:8080");
    auto res = c.roundTrip(req);
    EXPECT_EQ(res.result_int(), 307u) << tc.listen;
    EXPECT_EQ(res[bhttp::field::location], tc.location);
  }
  // None of the five redirected requests, three before and two after the listener address was set,
  // may have reached the service.
  EXPECT_TRUE(backend.seen().empty());
}

// The counterpart of the redirect test: the same option on a visitor connection that already uses
// TLS must forward the request, otherwise the visitor would be redirected for ever.
TEST_F(ProxyTest, HttpsOnlyForwardServesTLSVisitors) {
  const int port = startEdge({60s, 120s, nullptr}, {}, /*tls=*/true);
  auto& backend = addBackend();
  ProxyConfig httpsOnly;
  httpsOnly.HTTPSOnly = true;
  addForward("tls.proxy.test", backend.port, httpsOnly);

  asio::io_context cio;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The test is about forwarding, so its client accepts the edge's certificate without checking
  // it.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> s(cio, ctx);
  s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // Set before the handshake because the handshake already reads from the socket and could
  // otherwise wait without limit.
  setReadTimeout(s.next_layer().native_handle(), 10s);
  s.handshake(asio::ssl::stream_base::client);
  // The visitor claims "http" over a TLS connection. The service must see "https", which shows
  // that the value comes from the connection and not from the request.
  auto req = get("tls.proxy.test", "/secure", {{"X-Forwarded-Proto", "http"}});
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  StringResponse res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "ok");
  const Seen seen = backend.last();
  EXPECT_EQ(seen.target, "/secure");
  EXPECT_EQ(seen.values("X-Forwarded-Proto"), std::vector<std::string>{"https"});
}

// The service answers with the size and hash of the body it received, so one short string shows
// whether 3 MiB (3145728 bytes) arrived whole and in order.
TEST_F(ProxyTest, UploadsStreamInEitherFraming) {
  const int port = startEdge();
  auto& backend = addBackend(Backend::recording([](const Seen& s) {
    return StringResponse(bhttp::status::ok, 11, std::to_string(s.bodySize) + " " + std::to_string(s.bodyHash));
  }));
  addForward("upload.proxy.test", backend.port);
  const std::string body = pattern(3 << 20, 7);
  const std::string want = std::to_string(body.size()) + " " + std::to_string(fnv1a(body.data(), body.size()));

  {  // chunked, in pieces of uneven sizes
    Client c(port);
    c.sendRaw("POST /up HTTP/1.1\r\nHost: upload.proxy.test\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::size_t off = 0;
    // The sizes run 1, 20, 77, 248 and so on, which gives pieces of 2, 21, 78 and 249 bytes. The
    // remainder keeps a piece at 200000 bytes or less, and the added 1 keeps it above zero,
    // because a chunk of size zero would end the body early. The minimum trims the last piece to
    // what is left.
    for (std::size_t size = 1; off < body.size(); size = size * 3 + 17) {
      const std::size_t n = std::min(size % 200000 + 1, body.size() - off);
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", n);
      c.sendRaw(head);
      c.sendRaw(std::string_view(body).substr(off, n));
      c.sendRaw("\r\n");
      off += n;
    }
    c.sendRaw("0\r\n\r\n");
    auto res = c.read();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), want);
    // The framing is kept as well: a chunked upload reaches the service chunked, and the one below
    // with its length.
    EXPECT_EQ(backend.last().value("Transfer-Encoding"), "chunked");
  }
  {  // with a length
    Client c(port);
    StringRequest req(bhttp::verb::put, "/up", 11);
    req.set(bhttp::field::host, "upload.proxy.test");
    req.body() = body;
    auto res = c.roundTrip(req);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), want);
    EXPECT_EQ(backend.last().value("Content-Length"), std::to_string(body.size()));
  }
}


// Runs the same download in both response framings and checks that the visitor gets the framing
// the service chose, along with the bytes.
TEST_F(ProxyTest, DownloadsStreamAndArriveWhole) {
  const int port = startEdge();
  for (bool chunked : {true, false}) {
    // Held by a shared pointer because the backend's handler and this test work on the same
    // object: one sends the body, the other receives and checks it.
    auto shared = std::make_shared<StreamedDownload>();
    StreamedDownload& download = *shared;
    auto& backend = addBackend(StreamedDownload::handler(shared, chunked));
    const std::string host = chunked ? "chunked.download.test" : "length.download.test";
    addForward(host, backend.port);
    Client c(port);
    c.send(get(host));
    const auto got = download.receive(c);
    // Stops here on an error, since the byte count and hash of a download that broke off would say
    // nothing more.
    ASSERT_EQ(got.error, "") << host;
    EXPECT_EQ(got.bytes, download.body.size()) << host;
    EXPECT_EQ(got.hash, fnv1a(download.body.data(), download.body.size())) << host;
    EXPECT_EQ(got.chunked, chunked) << host;
  }
}

TEST_F(ProxyTest, BackendConnectionsAreReusedForTheSameLiveForwardOnly) {
  const int port = startEdge();
  auto& backend = addBackend();
  auto pf1 = addForward("reuse.proxy.test", backend.port);
  // The client is destroyed at the end of each pass, so a backend connection that survives all
  // three belongs to the edge's pool and not to a visitor.
  for (int i = 0; i < 3; ++i) {
    Client c(port);  // a new visitor connection each time
    ASSERT_EQ(c.roundTrip(get("reuse.proxy.test")).result_int(), 200u) << i;
  }
  EXPECT_EQ(opens(pf1.get()), 1);
  EXPECT_EQ(backend.accepted.load(), 1);

  // The forward ends: its idle connection is closed, and the name's next owner gets connections of its own.
  pf1->Cancel();
  // True only if the name still belonged to this forward. The name must be free before the second
  // addForward claims it.
  ASSERT_TRUE(routes().DeleteIf("reuse.proxy.test", pf1.get()));
  EXPECT_TRUE(eventually([&] { return backend.ended.load() == 1; }));
  {
    Client c(port);
    // Between the two owners nobody holds the name. A 200 here would mean that the old forward's
    // connection was still in use.
    EXPECT_EQ(c.roundTrip(get("reuse.proxy.test")).result_int(), 502u);
  }
  auto pf2 = addForward("reuse.proxy.test", backend.port);
  {
    Client c(port);
    EXPECT_EQ(c.roundTrip(get("reuse.proxy.test")).result_int(), 200u);
  }
  EXPECT_EQ(opens(pf2.get()), 1);
  // Both forwards lead to the same backend port, so the total of two is one connection for each; a
  // connection handed over from the first would leave it at one.
  EXPECT_EQ(backend.accepted.load(), 2);
}

// A name that changes hands while a request is on its way: the request stays with the forward it was
// routed to, its options and its channel alike (never the first one's options on the second one's channel).
TEST_F(ProxyTest, ARequestKeepsTheForwardItWasRoutedToWhenTheNameChangesHands) {
  const int port = startEdge();
  auto& first = addBackend();
  ProxyConfig firstOptions;
  firstOptions.RequestHeaders = {{"X-Owner", "first"}};
  auto pf1 = addForward("handover.proxy.test", first.port, firstOptions);
  // Built directly instead of through addForward, so that it exists but does not own the name
  // until the hook below claims it.
  auto pf2 = sshtunnel::ssh2::NewPortForward(async::Context::with_cancel(async::Context::background()), nullptr,
                                             "handover.proxy.test", 80, nullptr);
  // The name moves to a second forward (whose channels would be refused) right after the request read the
  // first one's options.
  auto readOptions = sh::forwardProxyConfig;
  std::atomic<bool> moved{false};
  // Wraps the real function to hit the moment between reading the options and opening the channel.
  // The options are read first and returned unchanged, and the name moves in between.
  sh::forwardProxyConfig = [&](const async::Context* ctx) {
    auto options = readOptions(ctx);
    // The exchange returns the old value, so just the first call moves the name; a second move
    // would fail its expectations, as the first forward is no longer in the table.
    if (!moved.exchange(true)) {
      EXPECT_TRUE(routes().DeleteIf("handover.proxy.test", pf1.get()));
      EXPECT_TRUE(routes().Claim("handover.proxy.test", pf2));
    }
    return options;
  };
  Client c(port);
  // A 200 means the request used the first forward's channel, and the X-Owner check below means it
  // also carried the first one's options.
  EXPECT_EQ(c.roundTrip(get("handover.proxy.test")).result_int(), 200u);
  ASSERT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(first.last().value("X-Owner"), "first");
  // The second forward was claimed by hand, so it is taken out of the table and ended by hand too.
  routes().DeleteIf("handover.proxy.test", pf2.get());
  pf2->Cancel();
}

TEST_F(ProxyTest, ConcurrentRequestsOpenSeparateConnectionsAndIdleOnesAreCapped) {
  // Two idle connections per host against four in use: when the four requests are done, two
  // connections can be kept and two must be closed.
  const int port = startEdge({60s, 120s, nullptr}, sh::TransportLimits{.maxIdleConns = 1000, .maxIdleConnsPerHost = 2});
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto& backend = addBackend([arrived](tcp::socket& s, Backend&) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      StringRequest req;
      auto [ec, n] = co_await bhttp::async_read(s, buf, req, use_tuple);
      if (ec) co_return;
      ++*arrived;
      // A barrier: no answer leaves until the fourth request is in. The counter is shared by the
      // connections and never goes down, so once passed it holds nobody back.
      while (arrived->load() < 4) {
        // Waits on a timer instead of sleeping, because a blocked thread might be the very one
        // that has to read the requests still missing.
        asio::steady_timer t(s.get_executor(), 1ms);
        co_await t.async_wait(use_tuple);
      }
      StringResponse res(bhttp::status::ok, 11, "ok");
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(s, res, use_tuple);
      if (wec) co_return;
    }
  });
  auto pf = addForward("cap.proxy.test", backend.port);
  // Four visitors whose requests are all in flight at once: the service holds its answers until the
  // fourth request arrived, so no connection can be reused among them.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->sendRaw("GET / HTTP/1.1\r\nHost: cap.proxy.test\r\nContent-Length: 0\r\n\r\n");
  }
  // Reading starts after the last request was sent. Reading inside the loop above would wait for
  // an answer that the service holds back until all four are there.
  for (auto& c : clients) EXPECT_EQ(c->read().result_int(), 200u);
  EXPECT_EQ(opens(pf.get()), 4);
  EXPECT_TRUE(eventually([&] { return backend.ended.load() == 2; }));  // two over the cap were closed
}

TEST_F(ProxyTest, IdleBackendConnectionsExpire) {
  const int port = startEdge({60s, 120s, nullptr}, sh::TransportLimits{.idleConnTimeout = 50ms});
  auto& backend = addBackend();
  addForward("expire.proxy.test", backend.port);
  Client c(port);
  ASSERT_EQ(c.roundTrip(get("expire.proxy.test")).result_int(), 200u);
  // The visitor's connection is still open at this point, so the backend connection ends because
  // of the 50 ms idle limit and not because the visitor left.
  EXPECT_TRUE(eventually([&] { return backend.ended.load() == 1; }));
}

// A service that answers the first request of each connection and then closes the connection on the
// next request without answering, as a service whose keep-alive time ran out at that very moment does.
asio::awaitable<void> answerOnce(tcp::socket& s, Backend& b) {
  // Lives as long as the connection, since a read may take in bytes that belong to the next
  // request.
  beast::flat_buffer buf;
  for (int i = 0;; ++i) {
    StringRequest req;
    auto [ec, n] = co_await bhttp::async_read(s, buf, req, use_tuple);
    if (ec) co_return;
    b.record(req);
    // Recorded before leaving, so the second request of a connection counts as received although
    // it gets no answer.
    if (i == 1) co_return;
    StringResponse res(bhttp::status::ok, 11, "ok");
    res.prepare_payload();
    co_await bhttp::async_write(s, res, use_tuple);
  }
}

// The first GET opens connection one. The second GET reuses it, gets no answer, and is sent again
// on connection two. The POST then reuses connection two, which drops it in the same way.
TEST_F(ProxyTest, AKeptConnectionClosedUnderARequestIsRetriedOnlyForReplayableRequests) {
  const int port = startEdge();
  auto& backend = addBackend(answerOnce);
  addForward("closing.proxy.test", backend.port);
  Client c(port);
  ASSERT_EQ(c.roundTrip(get("closing.proxy.test")).result_int(), 200u);
  // Kept connection dies under the GET: sent again on a fresh connection.
  EXPECT_EQ(c.roundTrip(get("closing.proxy.test")).result_int(), 200u);
  EXPECT_EQ(backend.accepted.load(), 2);
  // The same for a POST with a body: it may have been acted on, so the visitor gets 502.
  StringRequest post(bhttp::verb::post, "/", 11);
  post.set(bhttp::field::host, "closing.proxy.test");
  post.body() = "payload";
  EXPECT_EQ(c.roundTrip(post).result_int(), 502u);
  // Still two: a third connection would mean that the POST had been sent again and perhaps carried
  // out twice.
  EXPECT_EQ(backend.accepted.load(), 2);
}

// Routing must follow the Host of each request, not the first one seen on the connection.
TEST_F(ProxyTest, EachRequestOfOneVisitorConnectionIsRoutedOnItsOwn) {
  const int port = startEdge();
  auto& a = addBackend(Backend::recording([](const Seen&) { return StringResponse(bhttp::status::ok, 11, "a"); }));
  auto& b = addBackend(Backend::recording([](const Seen&) { return StringResponse(bhttp::status::ok, 11, "b"); }));
  addForward("a.route.test", a.port);
  addForward("b.route.test", b.port);
  Client c(port);
  // Pipelined: both requests leave before either answer is read.
  c.sendRaw("GET /1 HTTP/1.1\r\nHost: a.route.test\r\n\r\nGET /2 HTTP/1.1\r\nHost: b.route.test\r\n\r\n");
  // Responses on one connection carry nothing that ties them to a request, so they must come back
  // in the order of the requests even though two services answer.
  EXPECT_EQ(c.read().body(), "a");
  EXPECT_EQ(c.read().body(), "b");
  EXPECT_EQ(c.roundTrip(get("a.route.test")).body(), "a");
}

TEST_F(ProxyTest, ServiceBreakingOffMidBodyCutsTheResponse) {
  const int port = startEdge();
  auto& backend = addBackend([](tcp::socket& s, Backend&) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    StringRequest req;
    co_await bhttp::async_read(s, buf, req, use_tuple);
    // Promises 1000 bytes and sends 9 before the handler returns, so the end of the connection
    // comes well inside the body.
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly part";
    co_await asio::async_write(s, asio::buffer(partial), use_tuple);
  });
  addForward("cut.proxy.test", backend.port);
  Client c(port);
  auto res = c.roundTrip(get("cut.proxy.test"));
  EXPECT_TRUE(c.error) << "a cut-off body must not read as complete";
}


// The exchange timeouts must stop applying once the connection is upgraded, since a websocket may
// rightly stay silent for longer.
TEST_F(ProxyTest, UpgradedConnectionsOutliveTheExchangeTimeouts) {
  // Timeouts short enough to pass during the test, through the same code as the real ones.
  const int port = startEdge({150ms, 200ms, nullptr});
  auto& backend = addBackend(upgradeEcho);
  addForward("ws.proxy.test", backend.port);
  auto& toService = sshtunnel::metrics::websocketConnToChCopiers();
  auto& toVisitor = sshtunnel::metrics::websocketChToConnCopiers();
  // One reading serves as the baseline for both gauges, so the checks rely on the two starting out
  // equal.
  const double before = toService.Value();

  Client c(port);
  // "early" goes out with the request, before any 101. The edge may have read it along with the
  // header and must still pass it to the service, whose echo comes back below.
  c.sendRaw("GET /ws HTTP/1.1\r\nHost: ws.proxy.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly");
  bhttp::response_parser<bhttp::empty_body> p;
  // Tells the parser that no body follows the header; what comes after a 101 belongs to the
  // upgraded conversation.
  p.skip(true);
  bhttp::read_header(c.socket, c.buffer, p);
  ASSERT_EQ(p.get().result_int(), 101u);
  EXPECT_EQ(p.get()[bhttp::field::upgrade], "websocket");
  EXPECT_EQ(p.get().count("X-Zelvio-Tunnel-ID"), 0u);
  EXPECT_EQ(readExactly(c, 5), "early");
  EXPECT_EQ(backend.last().value("Upgrade"), "websocket");
  // Upgraded connections are not counted in the websocket copier gauges, which stay at 0.
  EXPECT_EQ(toService.Value(), before);
  EXPECT_EQ(toVisitor.Value(), before);

  // Well past both timeouts, with silence in between, the conversation goes on.
  for (int round = 0; round < 3; ++round) {
    // Longer than both the 150 ms and the 200 ms limit, so either timer, if still armed, would
    // fire in every round.
    std::this_thread::sleep_for(250ms);
    const std::string msg = "ping " + std::to_string(round);
    c.sendRaw(msg);
    EXPECT_EQ(readExactly(c, msg.size()), msg) << round;
  }
  c.socket.close();
  EXPECT_TRUE(eventually([&] { return toService.Value() == before && toVisitor.Value() == before; }));
}

// Only websocket upgrades pass the edge. After any other switch (h2c above all) the service would take
// requests that never went through the edge's rules, so those requests travel as plain ones.
TEST_F(ProxyTest, UpgradesOtherThanWebsocketTravelAsPlainRequests) {
  const int port = startEdge();
  auto& backend = addBackend();
  addForward("h2c.proxy.test", backend.port);
  // The last value shows that naming websocket is not enough: a list that also offers h2c must not
  // be passed on, because the service could pick h2c.
  for (const char* upgrade : {"h2c", "echo", "websocket, h2c"}) {
    Client c(port);
    auto res = c.roundTrip(get("h2c.proxy.test", "/",
                               {{"Connection", "Upgrade, HTTP2-Settings"}, {"Upgrade", upgrade}, {"HTTP2-Settings", "AAMAAABkAARAAAAAAAIAAAAA"}}));
    EXPECT_EQ(res.result_int(), 200u) << upgrade;
    const Seen seen = backend.last();
    EXPECT_TRUE(seen.values("Upgrade").empty()) << upgrade;
    EXPECT_TRUE(seen.values("HTTP2-Settings").empty()) << upgrade;
    // Leaving out the first letter matches both "Upgrade" and "upgrade".
    for (const auto& v : seen.values("Connection")) EXPECT_EQ(v.find("pgrade"), std::string::npos) << upgrade;
  }
}

// The service says nothing for a second, far past both limits, so the edge has to end the exchange
// itself.
TEST_F(ProxyTest, TheWriteTimeoutStillCutsASlowPlainResponse) {
  const int port = startEdge({150ms, 200ms, nullptr});
  auto& backend = addBackend([](tcp::socket& s, Backend&) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    StringRequest req;
    co_await bhttp::async_read(s, buf, req, use_tuple);
    asio::steady_timer t(s.get_executor(), 1s);
    co_await t.async_wait(use_tuple);
    StringResponse res(bhttp::status::ok, 11, "late");
    res.prepare_payload();
    co_await bhttp::async_write(s, res, use_tuple);
  });
  addForward("slow.proxy.test", backend.port);
  Client c(port);
  const auto start = std::chrono::steady_clock::now();
  c.roundTrip(get("slow.proxy.test"));
  EXPECT_TRUE(c.error);
  // The service's own answer is due after 1 s. Ending before 900 ms shows that the cut came from
  // the timeout and not from anything the service did.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// The read and write timeouts are deadlines for silence: an event stream and an upload that keep moving
// outlive both many times over, while a service that goes quiet is still cut (the test above).
TEST_F(ProxyTest, ExchangesThatKeepMovingOutliveTheTimeouts) {
  const int port = startEdge({150ms, 200ms, nullptr});
  // Being constexpr, it can be read inside the coroutine lambda below without being captured.
  constexpr int kEvents = 12;  // one every 80 ms: about a second in all
  auto& events = addBackend([](tcp::socket& s, Backend&) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    StringRequest req;
    co_await bhttp::async_read(s, buf, req, use_tuple);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), use_tuple);
    for (int i = 0; i < kEvents; ++i) {
      // A gap of 80 ms is shorter than either limit, so each event arrives in time to push the
      // deadlines back, while the stream as a whole lasts about 960 ms.
      asio::steady_timer t(s.get_executor(), 80ms);
      co_await t.async_wait(use_tuple);
      const std::string event = "data: " + std::to_string(i) + "\n\n";
      char size[16];
      // The chunk size is hexadecimal: "data: 0" with its two line ends is 9 bytes and gives "9",
      // "data: 10" is 10 bytes and gives "a".
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      // The joined string is a temporary that lives until the whole co_await expression is
      // finished, so the buffer stays valid for the length of the write.
      co_await asio::async_write(s, asio::buffer(std::string(size) + event + "\r\n"), use_tuple);
    }
    // Wrapped in a string_view because a buffer made from the bare literal would also send its
    // terminating zero byte.
    co_await asio::async_write(s, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
  });
  addForward("events.proxy.test", events.port);
  {
    Client c(port);
    const auto started = std::chrono::steady_clock::now();
    auto res = c.roundTrip(get("events.proxy.test"));
    ASSERT_FALSE(c.error) << c.error.message();
    EXPECT_EQ(res.result_int(), 200u);
    // The last event, "data: 11", must be there; a stream cut on the way could still have begun
    // with a 200.
    EXPECT_NE(res.body().find("data: " + std::to_string(kEvents - 1)), std::string::npos) << res.body();
    EXPECT_GT(std::chrono::steady_clock::now() - started, 600ms) << "the stream must outlast the timeouts to mean anything";
  }

  auto& sink = addBackend(Backend::recording([](const Seen& seen) {
    return StringResponse(bhttp::status::ok, 11, std::to_string(seen.bodySize));
  }));
  addForward("upload.proxy.test", sink.port);
  Client c(port);
  // The length matches the twelve pieces of 100 bytes sent below, about 960 ms in all, so here it
  // is the request side that has to keep the exchange alive.
  c.sendRaw("POST /up HTTP/1.1\r\nHost: upload.proxy.test\r\nContent-Length: 1200\r\n\r\n");
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(80ms);
    c.sendRaw(std::string(100, 'u'));
  }
  StringResponse res;
  boost::system::error_code ec;
  bhttp::read(c.socket, c.buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.body(), "1200");
}

// The visitor holds its body back until it is told to go on, so the interim 100 has to arrive
// while the request is still incomplete.
TEST_F(ProxyTest, ExpectContinueUploadGetsItsContinue) {
  const int port = startEdge();
  auto& backend = addBackend(Backend::recording([](const Seen& s) {
    return StringResponse(bhttp::status::ok, 11, std::to_string(s.bodySize));
  }));
  addForward("continue.proxy.test", backend.port);
  Client c(port);
  c.sendRaw("POST / HTTP/1.1\r\nHost: continue.proxy.test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Needs a parser of its own: the 100 is a separate message without a body, and the final
  // response follows it on the same connection and buffer.
  bhttp::response_parser<bhttp::empty_body> interim;
  bhttp::read_header(c.socket, c.buffer, interim);
  ASSERT_EQ(interim.get().result_int(), 100u);
  c.sendRaw("hello");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "5");
}

}  // namespace
