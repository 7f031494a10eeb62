/*
 * Runs two cluster nodes in one process and checks what happens when a visitor reaches the node
 * that does not hold the name it asks for. The visitor connects to node B's edge, B's view of the
 * routing table names node A as the holder, and B relays the request over an authenticated
 * connection to A's internal listener, where A applies the forward's rules and calls the service.
 * The io context runs apart from the test thread, so tests may block on futures, and setup or
 * closing goes through onIo. The metrics are process-wide, so tests compare them with a value read
 * beforehand. The last two tests need no nodes and check the text formats the nodes exchange.
 */
#include "sshtunnel/cluster/handoff.h"

#include "sshtunnel/cluster/handoff_protocol.h"
#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/forward/http/edge_fixture.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <algorithm>
#include <future>
#include <unordered_map>

namespace {

using namespace edgetest;
using sshtunnel::RemoteHolder;
using sshtunnel::cluster::Handoff;
using sshtunnel::cluster::HandoffOptions;
using sshtunnel::cluster::NodeCredentials;

// Both nodes share this secret. One test dials with a different one and also checks that this
// value does not turn up in the error.
const std::string kSecret = "a-cluster-secret-for-tests";

// One node's view of the routing table in a cluster: its own forwards (the process's table, or none) and
// the names other nodes hold, as the cluster's store would show them.
class NodeView final : public sshtunnel::ForwardTable {
 public:
  // The table is borrowed, not owned, and must outlive the view. With a null table, lookups find
  // nothing, claims, deletions and replacements return false, and the size is 0.
  explicit NodeView(sshtunnel::ForwardTable* local) : local_(local) {}

  // A second call for the same key replaces the holder. The lock is needed because the test thread
  // writes here while proxies look names up on the io context.
  void holdElsewhere(const std::string& key, RemoteHolder holder) {
    std::lock_guard lock(mu_);
    remote_[key] = std::move(holder);
  }

  std::shared_ptr<sshtunnel::ssh2::PortForward> Get(const std::string& key) const override {
    return local_ ? local_->Get(key) : nullptr;
  }
  bool Claim(const std::string& key, const std::shared_ptr<sshtunnel::ssh2::PortForward>& pf) override {
    return local_ && local_->Claim(key, pf);
  }
  bool DeleteIf(const std::string& key, const sshtunnel::ssh2::PortForward* pf) override {
    return local_ && local_->DeleteIf(key, pf);
  }
  bool Replace(const std::string& key, const sshtunnel::ssh2::PortForward* holder,
               const std::shared_ptr<sshtunnel::ssh2::PortForward>& pf) override {
    return local_ && local_->Replace(key, holder, pf);
  }
  std::vector<Entry> RemoveIf(const std::function<bool(const sshtunnel::ssh2::PortForward&)>& match) override {
    return local_ ? local_->RemoveIf(match) : std::vector<Entry>{};
  }
  std::int64_t Size() const override { return local_ ? local_->Size() : 0; }
  std::optional<RemoteHolder> RemoteHolderOf(const std::string& key) const override {
    // A forward held locally wins over a remote entry for the same key, so a node does not hand
    // off what it can serve itself. This check comes before the lock, so the local table is not
    // called while mu_ is held.
    if (Get(key)) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = remote_.find(key);
    if (it == remote_.end()) return std::nullopt;
    return it->second;
  }

 private:
  sshtunnel::ForwardTable* const local_;
  mutable std::mutex mu_;
  std::map<std::string, RemoteHolder> remote_;
};

// A label that has not been counted yet has no value and reads as 0, so a test can take its
// starting figure before the first hand-off.
double handoffs(const char* kind) { return sshtunnel::metrics::clusterHandoffs().Value({kind}).value_or(0); }
double failures(const char* kind) {
  return sshtunnel::metrics::clusterHandoffFailures().Value({kind}).value_or(0);
}

// Two nodes in one process: node A holds the forwards (the fixture's, in the process's routing table) and
// serves visitors directly on the fixture's edge and handed over on its internal listener; node B holds
// nothing and hands every visitor of A's names to A. The fields a service saw are compared as a sorted
// list, since a relay may reorder them.
class HandoffTest : public EdgeProxyFixture {
 protected:
  void SetUp() override {
    EdgeProxyFixture::SetUp();
    portA = startEdge();
    proxyA = std::make_shared<sh::HTTPProxy>(true, sh::TransportLimits{}, viewA);
    proxyB = std::make_shared<sh::HTTPProxy>(true, sh::TransportLimits{}, viewB);
    onIo([&] {
      nodeA = start("node-a", kSecret, proxyA, forwardState);
      // Started second, so the process's hooks are node B's: B is the node visitors arrive at.
      nodeB = start("node-b", kSecret, proxyB, forwardsB);
      auto ln = sshtunnel::listen(io, "127.0.0.1:0");
      ASSERT_TRUE(ln.has_value());
      listenerB = std::move(*ln);
      const std::string addr = listenerB->Addr();
      portB = std::stoi(addr.substr(addr.rfind(':') + 1));
      serverB = std::make_shared<sh::EdgeServer>(sh::EdgeServerOptions{60s, 120s, nullptr},
                                                 sh::standalonePublicHandler(proxyB));
      // The lambda is passed to co_spawn uncalled, so that co_spawn keeps it, and the captured
      // this, alive while the coroutine runs. Serve uses serverB and listenerB, which must
      // therefore stay in place until the server is closed.
      asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await serverB->Serve(*listenerB); }, asio::detached);
    });
    // This has to follow the start of node A, whose port is chosen at that moment, and precede
    // forwardOnA, which copies holderA into B's view.
    holderA = RemoteHolder{"node-a", nodeA->ListenAddr()};
  }

  void TearDown() override {
    // The nodes and B's edge are closed on the io context before the base fixture is torn down,
    // because their work refers to members of this object.
    onIo([&] {
      nodeA->Close();
      nodeB->Close();
      serverB->Close();
    });
    EdgeProxyFixture::TearDown();
  }

  std::shared_ptr<Handoff> start(const std::string& id, const std::string& secret,
                                 std::shared_ptr<sh::HTTPProxy> proxy, sshtunnel::ForwardState& local) {
    HandoffOptions options;
    options.self = NodeCredentials{secret, id};
    options.local = &local;
    // Port 0 lets the system pick a free port, so the two nodes do not collide; ListenAddr()
    // reports the one chosen.
    options.listenAddr = "127.0.0.1:0";
    options.edge = sh::EdgeServerOptions{60s, 120s, nullptr};
    auto started = Handoff::Start(io, std::move(options), std::move(proxy));
    EXPECT_TRUE(started.has_value()) << started.error().message();
    return *started;
  }

  // A forward held by node A, named to node B as A's.
  Backend& forwardOnA(const std::string& host, sshtunnel::ssh2::ProxyConfig config = {},
                      Backend::ConnHandler handler = Backend::recording()) {
    // The backend comes first because the forward needs its port. Tests keep the returned
    // reference while adding more backends, so addBackend must not move existing ones.
    auto& backend = addBackend(std::move(handler));
    addForward(host, backend.port, std::move(config));
    viewB.holdElsewhere(host, holderA);
    return backend;
  }

  // Pairs sort by name and then by value, so repeated fields are still compared with their values
  // and a lost or added duplicate shows up.
  static std::vector<std::pair<std::string, std::string>> sorted(std::vector<std::pair<std::string, std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // The raw pointer is read when the fixture is constructed, which works because forwardState
  // belongs to the base class and is built first.
  NodeView viewA{forwardState.hostRoutes.get()};
  NodeView viewB{nullptr};
  // Node B's own tables (node A's are the fixture's).
  sshtunnel::TunnelState tunnelsB;
  // Keeps to the declaration order: tunnelsB is declared above because this state is built from
  // it.
  sshtunnel::ForwardState forwardsB{tunnelsB};
  std::shared_ptr<sh::HTTPProxy> proxyA, proxyB;
  std::shared_ptr<Handoff> nodeA, nodeB;
  std::unique_ptr<sshtunnel::Listener> listenerB;
  std::shared_ptr<sh::EdgeServer> serverB;
  RemoteHolder holderA;
  int portA = 0;
  int portB = 0;
};

TEST_F(HandoffTest, AVisitorOnAnotherNodeGetsTheSameRequestToTheService) {
  // The name is registered in lower case without a port, while the requests below send
  // "App.handoff.test:8080", so both nodes have to ignore case and port in the lookup.
  auto& backend = forwardOnA("app.handoff.test");
  const double before = handoffs("http");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Forwarded-For", "6.6.6.6"}, {"X-Real-Ip", "6.6.6.6"}, {"Forwarded", "for=6.6.6.6"},
      {"Accept", "text/plain"},       {"Cookie", "a=1"},        {"X-Zelvio-Tunnel-ID", "forged"}};

  Client direct(portA);
  auto resA = direct.roundTrip(get("App.handoff.test:8080", "/p?q=1", headers));
  ASSERT_EQ(resA.result_int(), 200u);
  // Copied, because last() gives a different request once the second visitor has been served.
  const Seen seenA = backend.last();

  Client visitor(portB);
  auto resB = visitor.roundTrip(get("App.handoff.test:8080", "/p?q=1", headers));
  ASSERT_EQ(resB.result_int(), 200u);
  EXPECT_EQ(resB.body(), resA.body());
  const Seen seenB = backend.last();
  EXPECT_EQ(seenB.target, seenA.target);
  EXPECT_EQ(sorted(seenB.fields), sorted(seenA.fields));
  EXPECT_EQ(seenB.value("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(seenB.value("X-Forwarded-Proto"), "http");
  // Two requests were served but only one is counted, as the direct visit to A involves no
  // hand-off.
  EXPECT_EQ(handoffs("http"), before + 1);

  // A visitor cannot pose as a node: its own hand-off fields are dropped on the way.
  auto forged = visitor.roundTrip(get("app.handoff.test", "/", {{"Sshtunnel-Handoff-Visitor", "6.6.6.6:1 https"}}));
  ASSERT_EQ(forged.result_int(), 200u);
  EXPECT_EQ(backend.last().value("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(backend.last().value("X-Forwarded-Proto"), "http");
  EXPECT_EQ(backend.last().value("Sshtunnel-Handoff-Visitor"), "<absent>");
}

TEST_F(HandoffTest, TheOwnersRulesJudgeTheRealVisitor) {
  sshtunnel::ssh2::ProxyConfig denyLocal;
  // A prefix of 128 bits covers the whole address, so exactly this one visitor address is denied.
  denyLocal.DenyIPs.push_back({*sshtunnel::ssh2::visitorAddress("127.0.0.1"), 128});
  auto& denied = forwardOnA("denied.handoff.test", denyLocal);
  sshtunnel::ssh2::ProxyConfig httpsOnly;
  httpsOnly.HTTPSOnly = true;
  auto& secure = forwardOnA("secure.handoff.test", httpsOnly);

  Client c(portB);
  auto refused = c.roundTrip(get("denied.handoff.test"));
  EXPECT_EQ(refused.result_int(), 403u);
  auto redirected = c.roundTrip(get("secure.handoff.test", "/x"));
  // The visitor used plain HTTP on B, and A's HTTPS-only rule has to act on that scheme rather
  // than on anything about the connection between the nodes. The redirect keeps the visitor's host
  // and path.
  EXPECT_EQ(redirected.result_int(), 307u);
  EXPECT_EQ(redirected[bhttp::field::location], "https://secure.handoff.test/x");
  // The 403 and the redirect are answered before the service is contacted, so neither backend has
  // recorded a request.
  EXPECT_TRUE(denied.seen().empty());
  EXPECT_TRUE(secure.seen().empty());
}

TEST_F(HandoffTest, BodiesStreamBothWaysAndUpgradesPassThrough) {
  auto shared = std::make_shared<StreamedDownload>();
  forwardOnA("download.handoff.test", {}, StreamedDownload::handler(shared, true));
  auto& uploads = forwardOnA("upload.handoff.test");
  forwardOnA("ws.handoff.test", {}, upgradeEcho);

  {
    // The first part reaches the visitor before the service sends the rest: nothing on the way holds
    // the body back.
    Client c(portB);
    c.send(get("download.handoff.test"));
    const auto got = shared->receive(c);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.bytes, shared->body.size());
    // The hash catches parts that arrive reordered or damaged although the length is right.
    EXPECT_EQ(got.hash, fnv1a(shared->body.data(), shared->body.size()));
  }
  {
    // 3 << 20 is 3,145,728 bytes, too much to pass through in a single read, so the upload crosses
    // both nodes in many pieces.
    const std::string body = pattern(3 << 20, 5);
    StringRequest post(bhttp::verb::post, "/up", 11);
    post.set(bhttp::field::host, "upload.handoff.test");
    post.body() = body;
    Client c(portB);
    auto res = c.roundTrip(post);
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(uploads.last().bodySize, body.size());
    EXPECT_EQ(uploads.last().bodyHash, fnv1a(body.data(), body.size()));
  }
  {
    Client c(portB);
    // "early" is sent together with the header, before the 101 arrives. Each hop may read it along
    // with the header and must pass those bytes on, or the echo below would lack them.
    c.sendRaw("GET /ws HTTP/1.1\r\nHost: ws.handoff.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly");
    bhttp::response_parser<bhttp::empty_body> p;
    // The parser is told to expect no body, so it finishes at the end of the header. Bytes of the
    // upgraded stream that were read along with it stay in c.buffer.
    p.skip(true);
    bhttp::read_header(c.socket, c.buffer, p);
    ASSERT_EQ(p.get().result_int(), 101u);
    EXPECT_EQ(p.get()[bhttp::field::upgrade], "websocket");
    EXPECT_EQ(p.get().count("X-Zelvio-Tunnel-ID"), 0u);
    EXPECT_EQ(readExactly(c, 5), "early");
    for (int round = 0; round < 3; ++round) {
      const std::string msg = "ping " + std::to_string(round);
      c.sendRaw(msg);
      EXPECT_EQ(readExactly(c, msg.size()), msg) << round;
    }
  }
}

TEST_F(HandoffTest, ConnectionsToTheOtherNodeAreKeptAndReused) {
  forwardOnA("kept.handoff.test");
  for (int i = 0; i < 3; ++i) {
    Client c(portB);  // a new visitor each time: the node-to-node connection outlives visitors
    ASSERT_EQ(c.roundTrip(get("kept.handoff.test")).result_int(), 200u) << i;
    // The connection may return to the pool slightly after the visitor has its response, so the
    // next visitor waits for that; otherwise it could find none idle and open a second. A count
    // still at 1 after the third visit shows reuse, where a connection per visitor would leave 3.
    ASSERT_TRUE(eventually([&] { return proxyB->reverseProxy().transport().IdleCount() == 1; })) << i;
  }
}

// A node that leaves the membership takes its route and the idle connections to it along; a visitor of a
// name it holds again later gets a new one.
TEST_F(HandoffTest, ARouteGoesWithItsNodesMembership) {
  forwardOnA("members.handoff.test");
  auto visit = [&] {
    Client c(portB);
    return c.roundTrip(get("members.handoff.test")).result_int();
  };
  auto& pool = proxyB->reverseProxy().transport();
  ASSERT_EQ(visit(), 200u);
  ASSERT_TRUE(eventually([&] { return pool.IdleCount() == 1; }));
  EXPECT_EQ(nodeB->RouteCount(), 1u);

  const struct {
    std::unordered_map<std::string, std::string> members;
    std::size_t routes;
  } cases[] = {
      {{{"node-a", holderA.address}, {"node-b", nodeB->ListenAddr()}}, 1},
      {{{"node-a", "127.0.0.1:1"}}, 0},  // the same id at another address is another route
      {{}, 0},
  };
  for (const auto& c : cases) {
    // Visits again only when the previous case dropped the route. The first case keeps it, so the
    // second starts with that same route; the third starts from 0 and needs a new visit, or it
    // would pass without removing anything.
    if (nodeB->RouteCount() == 0) {
      ASSERT_EQ(visit(), 200u);
      ASSERT_TRUE(eventually([&] { return pool.IdleCount() == 1; }));
    }
    nodeB->KeepRoutesOf(c.members);
    EXPECT_EQ(nodeB->RouteCount(), c.routes) << c.members.size();
    // One number serves for both checks because each surviving route has exactly one idle
    // connection here.
    EXPECT_EQ(pool.IdleCount(), c.routes) << c.members.size();
  }
  // viewB still names node A as the holder, since KeepRoutesOf changes routes and not the routing
  // table, so this visit builds the route anew.
  EXPECT_EQ(visit(), 200u);
}

// Connections still proving the secret are bounded: the ones beyond are closed at once and counted.
TEST_F(HandoffTest, ConnectionsBeyondTheAuthenticatingBoundAreClosedAtOnce) {
  std::shared_ptr<sshtunnel::cluster::InternalListener> capped;
  onIo([&] {
    auto ln = sshtunnel::listen(io, "127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    // The last argument, 2, is how many connections may be authenticating at once. The two silent
    // clients below use it up, and the third is refused.
    capped = std::make_shared<sshtunnel::cluster::InternalListener>(
        std::move(*ln), NodeCredentials{kSecret, "node-c"}, 5s, proxyA, forwardState,
        sh::EdgeServerOptions{60s, 120s, nullptr}, 2);
    capped->Start(io);
  });
  const std::string addr = capped->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  {
    Client silent1(port), silent2(port);  // accepted in turn, each waiting for a proof that never comes
    Client third(port, 5s);
    EXPECT_TRUE(third.closedByPeer());
    // Exactly one: the two connections still waiting for their proof do not count as refused.
    EXPECT_EQ(capped->RefusedBusy(), 1u);
  }
  // Once those are gone, a node gets in again.
  const RemoteHolder holderC{"node-c", addr};
  // The listener may notice only after a while that the silent clients have gone, so early
  // attempts can still be refused and are repeated. Each attempt has its own promise because a
  // promise can be set only once.
  EXPECT_TRUE(eventually([&] {
    std::promise<base::Result<std::unique_ptr<async::Stream>>> dialed;
    asio::co_spawn(io, sshtunnel::cluster::DialNode(holderC, NodeCredentials{kSecret, "node-x"}, 5s, 5s),
                   [&](std::exception_ptr, base::Result<std::unique_ptr<async::Stream>> r) {
                     dialed.set_value(std::move(r));
                   });
    return dialed.get_future().get().has_value();
  }));
  // Closed here because the listener was given proxyA and forwardState, which belong to the
  // fixture and go away after the test.
  onIo([&] { capped->Close(); });
}

TEST_F(HandoffTest, AHandOffThatCannotBeMadeIs502AndCounted) {
  const struct {
    const char* host;
    RemoteHolder holder;
  } cases[] = {
      {"nobody-listens.handoff.test", {"node-a", "127.0.0.1:1"}},
      {"wrong-node.handoff.test", {"node-z", holderA.address}},  // the node there is another one
      {"bad-address.handoff.test", {"node-a", "no-port"}},
  };
  for (const auto& c : cases) {
    viewB.holdElsewhere(c.host, c.holder);
    const double before = failures("http");
    Client visitor(portB);
    auto res = visitor.roundTrip(get(c.host));
    EXPECT_EQ(res.result_int(), 502u) << c.host;
    EXPECT_EQ(res.body(), "") << c.host;
    // One visitor adds exactly one failure, whether the connection, the node's identity or the
    // address was at fault.
    EXPECT_EQ(failures("http"), before + 1) << c.host;
  }
}

// Two nodes that disagree for a moment (each names the other) must not pass a visitor back and forth.
TEST_F(HandoffTest, AHandedOverRequestIsNeverHandedOnAgain) {
  viewB.holdElsewhere("loop.handoff.test", holderA);
  // Neither node holds the name. B hands the request to A, and A, though its view names a holder
  // at B's address, answers 502 because the request was already handed over. Both nodes share the
  // counter, so one made by A would be counted too.
  viewA.holdElsewhere("loop.handoff.test", RemoteHolder{"node-c", nodeB->ListenAddr()});
  const double before = handoffs("http");
  Client visitor(portB);
  EXPECT_EQ(visitor.roundTrip(get("loop.handoff.test")).result_int(), 502u);
  EXPECT_EQ(handoffs("http"), before + 1);
}

TEST_F(HandoffTest, StrangersOnTheInternalListenerGetNothing) {
  const std::string addr = nodeA->ListenAddr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // A request that claims to be handed over, without the authentication first.
  Client stranger(port, 5s);
  // The listener can hang up as soon as the first bytes are not a node's greeting, possibly while
  // the rest is still being written.
  stranger.sendRawMayBeCut(
      "GET / HTTP/1.1\r\nHost: app.handoff.test\r\nSshtunnel-Handoff-Visitor: 10.0.0.1:1 https\r\n\r\n");
  EXPECT_TRUE(stranger.closedByPeer());

  // A node with another secret.
  std::promise<base::Result<std::unique_ptr<async::Stream>>> dialed;
  asio::co_spawn(io, sshtunnel::cluster::DialNode(holderA, NodeCredentials{"another-secret-entirely", "node-x"}, 5s, 5s),
                 [&](std::exception_ptr, base::Result<std::unique_ptr<async::Stream>> r) { dialed.set_value(std::move(r)); });
  // Blocks the test thread until the dial has finished on the io context; calling this from the io
  // context itself would deadlock.
  auto r = dialed.get_future().get();
  ASSERT_FALSE(r.has_value());
  // The error names the node that was dialed, so that an operator can tell which peer has a
  // different secret.
  EXPECT_NE(r.error().message().find("node-a"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find(kSecret), std::string::npos);
}

TEST_F(HandoffTest, AnAliasTheOtherNodeDoesNotHoldIsRefusedWithItsReason) {
  std::promise<sshtunnel::RemoteAliasOutcome> opened;
  // The hook is process-wide and belongs to node B, started last, so this asks A for an alias the
  // way B would for one of its own clients.
  asio::co_spawn(io, sshtunnel::openRemoteAlias()(holderA, "nobody:22", sshtunnel::PrivateConnector{}),
                 [&](std::exception_ptr, sshtunnel::RemoteAliasOutcome o) { opened.set_value(std::move(o)); });
  auto outcome = opened.get_future().get();
  auto* refusal = std::get_if<sshtunnel::RemoteAliasRefusal>(&outcome);
  ASSERT_NE(refusal, nullptr);
  // The refusal made on A arrives with its own text; the fallback for an unreadable refusal also
  // has code 2, so only the message tells the two apart.
  EXPECT_EQ(refusal->code, 2u);
  EXPECT_EQ(refusal->message, "Unknown alias/port combination nobody:22");
}

TEST(HandoffProtocolTest, VisitorFieldReadsOnlyWhatANodeWrites) {
  using sshtunnel::cluster::ParseVisitor;
  // A value is an address, one space and then http or https. A missing scheme, an unknown one, an
  // empty address, a second space, a control byte or an address of 129 characters makes it
  // invalid, while a bare "@" is accepted as an address.
  const struct {
    std::string value;
    bool ok;
    std::string address;
    bool tls;
  } cases[] = {
      {"203.0.113.5:4711 https", true, "203.0.113.5:4711", true},
      {"[2001:db8::1]:80 http", true, "[2001:db8::1]:80", false},
      {"@ http", true, "@", false},
      {"203.0.113.5:4711", false, "", false},
      {"203.0.113.5:4711 ftp", false, "", false},
      {" https", false, "", false},
      {"a b https", false, "", false},
      {"a\x01 http", false, "", false},
      {std::string(129, 'a') + " http", false, "", false},
  };
  for (const auto& c : cases) {
    auto v = ParseVisitor(c.value);
    ASSERT_EQ(v.has_value(), c.ok) << c.value;
    if (!v) continue;
    EXPECT_EQ(v->address, c.address) << c.value;
    EXPECT_EQ(v->tls, c.tls) << c.value;
    // Formatting the parsed value gives back the same text, so neither direction loses or
    // normalizes anything.
    EXPECT_EQ(sshtunnel::cluster::FormatVisitor(*v), c.value);
  }
}

TEST(HandoffProtocolTest, RefusalsAndConnectorsRoundTripAndBadOnesFallBack) {
  using sshtunnel::cluster::ParseRefusal;
  // The message itself contains spaces and a colon, so parsing must split off only the code and
  // leave the rest whole.
  auto r = ParseRefusal(sshtunnel::cluster::FormatRefusal({1, "not allowed: policy"}));
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.message, "not allowed: policy");
  // In turn: nothing at all, no code, an unknown code, a code without a message, a negative code
  // and an overlong message. Each falls back as a whole, so even a valid code 2 does not keep its
  // 600-character message.
  for (const std::string& bad : {std::string(), std::string("x"), std::string("9 odd code"), std::string("2"),
                                 std::string("-1 x"), "2 " + std::string(600, 'm')}) {
    auto g = ParseRefusal(bad);
    EXPECT_EQ(g.code, 2u) << bad;
    EXPECT_EQ(g.message, "Couldn't open remote channel") << bad;
  }

  // The quotes and the newline in the label have to be escaped when written and restored when
  // read.
  const sshtunnel::standalonePrivateConnector who{{"plugin:7", "SHA256:abc", "Ann \"A\"\n"}, "192.0.2.1", "ann",
                                                 "SSH-2.0-OpenSSH_9.2"};
  auto back = sshtunnel::cluster::ParseConnector(sshtunnel::cluster::FormatConnector(who));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Identity.ID, "plugin:7");
  EXPECT_EQ(back->Identity.Label, "Ann \"A\"\n");
  EXPECT_EQ(back->RemoteIP, "192.0.2.1");
  EXPECT_EQ(back->ClientVersion, "SSH-2.0-OpenSSH_9.2");
  // These cover empty text, JSON that is not an object, an object without the fields, a field of
  // the wrong type and text that is not JSON.
  for (const char* bad : {"", "[]", "{}", "{\"id\":1}", "not json"}) {
    EXPECT_FALSE(sshtunnel::cluster::ParseConnector(bad).has_value()) << bad;
  }
}

}  // namespace
