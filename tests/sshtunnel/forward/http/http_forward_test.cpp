/*
 * Runs HTTP forward requests through the handlers with DNS, the log output, the settings and the
 * client session under the test's control. A test opens connections for named users, sends
 * requests on them and then looks at the reply, the session text, the route table, the tunnel
 * registry and the name reservations, which must agree with one another. Settings and the lookup
 * hook are process-wide, so the fixture saves them in SetUp, and TearDown cancels the connections
 * before putting them back. The plain tests at the end call the word picker and the URL builder
 * directly.
 */
#include "sshtunnel/forward/http/http_forward.h"

#include "base/condition.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/config/standalone.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/dns_txt.h"
#include "sshtunnel/forward/http/host_routes.h"
#include "sshtunnel/forward/http/ip_user_hash.h"
#include "sshtunnel/forward/http/subdomain_words.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/session/capturing_writer.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using sshtunnel::ForwardResult;
using sshtunnel::ssh2::PortForward;
using Records = std::vector<std::string>;

// Drives one coroutine to its end on the calling thread: io.run() returns once no work is left, so
// the future is ready by get(), which also rethrows an exception thrown in the coroutine. The
// io_context dies with this call, so a forward that stays open afterwards cannot depend on it.
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return result.get();
}

using sshtunnel::testing::CapturingWriter;

std::string red(const std::string& text) { return logging::colour_line(logging::Red, text); }
std::string green(const std::string& text) { return logging::colour_line(logging::Green, text); }

// One forward request as the connection handler makes it, with what the handler answered and wrote.
struct Request {
  std::shared_ptr<PortForward> pf;
  // Shared, because the answer callback keeps its own pointer to the list while the Request is
  // returned by value.
  std::shared_ptr<std::vector<bool>> replies = std::make_shared<std::vector<bool>>();
  std::shared_ptr<CapturingWriter> writer = std::make_shared<CapturingWriter>();
  ForwardResult result;
};

// The ID is built from the name alone, so two connections opened with the same name belong to one
// identity: alice gives standalone:SHA256:alice. The label is what the log prints as userEmail.
sshtunnel::standaloneAuthSession session(const std::string& name, std::int64_t maxTunnels = 0) {
  sshtunnel::standaloneAuthSession s;
  s.Identity.ID = "standalone:SHA256:" + name;
  s.Identity.Fingerprint = "SHA256:" + name;
  s.Identity.Label = name + "@laptop";
  s.MaxTunnels = maxTunnels;
  return s;
}

class HTTPForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSettings_ = sshtunnel::mutable_settings_for_startup();
    auto& s = sshtunnel::mutable_settings_for_startup();
    s.user_content_domain = "example.com";
    s.http_listen_addr = ":80";
    s.https_listen_addr = "";
    auto config = std::make_shared<sshtunnel::standaloneConfig>();
    config->reserved = sshtunnel::parseReservedSubdomains("admin,api,console,status,www");
    sshtunnel::publishStandaloneConfigForTests(config);

    savedLookup_ = sshtunnel::util::lookupTXTFingerprints();
    // Answers from dns_ and notes the domain asked for. A domain missing from the table fails with
    // not_found, while a test can store an error without that condition; the handler words and
    // logs the two differently. The domain is taken by value because a reference could dangle once
    // the coroutine suspends.
    sshtunnel::util::lookupTXTFingerprints() = [this](std::string domain) -> asio::awaitable<base::Result<Records>> {
      lookups_.push_back(domain);
      const auto it = dns_.find(domain);
      if (it == dns_.end()) co_return base::error(base::Condition::not_found, "lookup " + domain + ": no such host");
      co_return it->second;
    };

    logging::reset_for_tests();
    logging::install_structured_handler();
    logging::set_output([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
    // TearDown compares against this count, so a forward left registered fails its own test.
    registryBefore_ = tunnels_.registry.count();
  }

  void TearDown() override {
    for (auto& ctx : connections_) ctx->cancel();  // ends every forward, so no name outlives its test
    EXPECT_EQ(tunnels_.registry.count(), registryBefore_);
    logging::set_output(nullptr);
    logging::reset_for_tests();
    // The replaced lookup captured this and must not outlast the fixture.
    sshtunnel::util::lookupTXTFingerprints() = savedLookup_;
    sshtunnel::publishStandaloneConfigForTests(nullptr);
    sshtunnel::mutable_settings_for_startup() = savedSettings_;
  }

  // A connection of the user's key; `writer` receives the lines written to its session.
  std::shared_ptr<async::Context> connection(const std::string& user,
                                             std::shared_ptr<sshtunnel::SessionWriter> writer = nullptr,
                                             std::int64_t maxTunnels = 0) {
    connections_.push_back(sshtunnel::newConnectionContext(session(user, maxTunnels), std::move(writer)));
    return connections_.back();
  }

  // Calls the HTTP handler directly, past the tunnel limit. The offered list holds the key
  // fingerprints that a domain's TXT records are matched against; it is separate from the
  // connection's identity, so alice can offer SHA256:mine.
  Request request(const std::shared_ptr<async::Context>& conn, const std::string& addr, Records offered = {}) {
    Request r = forwardRequest(conn, addr);
    r.result = run(sshtunnel::handleHTTPForward(state_, r.pf, r.writer, std::move(offered)));
    return r;
  }

  // The same request through the forward policy, which counts it against the identity's tunnel limit.
  Request requestThroughPolicy(const std::shared_ptr<async::Context>& conn, const std::string& addr) {
    Request r = forwardRequest(conn, addr);
    r.result = run(sshtunnel::handlePortForward(state_, r.pf, r.writer, {}));
    return r;
  }

  // Builds the record without running a handler. Each answer is appended to replies, so a test
  // comparing the list with a single true or false also catches a second answer.
  Request forwardRequest(const std::shared_ptr<async::Context>& conn, const std::string& addr) {
    Request r;
    r.pf = sshtunnel::ssh2::NewPortForward(
        conn,
        [replies = r.replies](bool ok, std::string_view payload) -> base::Result<void> {
          EXPECT_TRUE(payload.empty()) << "an HTTP forward's answer has no payload";
          replies->push_back(ok);
          return {};
        },
        addr, 80, nullptr);
    return r;
  }

  // The log lines that contain `part`, without their "time=... " field and line end.
  std::vector<std::string> logged(const std::string& part) {
    std::lock_guard lock(logMu_);
    std::vector<std::string> found;
    for (std::string line : log_) {
      if (line.find(part) == std::string::npos) continue;
      // Cuts through the first space: "time=T level=INFO" becomes "level=INFO". With no space find
      // gives npos, npos + 1 is 0 and nothing is erased.
      if (line.starts_with("time=")) line.erase(0, line.find(' ') + 1);
      if (line.ends_with('\n')) line.pop_back();
      found.push_back(line);
    }
    return found;
  }

  // The test's own tables: every test starts with nothing routed, registered or kept.
  sshtunnel::TunnelState tunnels_;
  // Declared after tunnels_, which it is built from: members are initialised in this order and
  // destroyed in reverse.
  sshtunnel::ForwardState state_{tunnels_};
  std::map<std::string, base::Result<Records>> dns_;
  std::vector<std::string> lookups_;
  std::int64_t registryBefore_ = 0;

 private:
  sshtunnel::Settings savedSettings_;
  sshtunnel::util::TXTFingerprintLookup savedLookup_;
  std::vector<std::shared_ptr<async::Context>> connections_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

// Names are lowercased, and a bare label gets the user content domain added. Names under that
// domain are checked against the reserved list without DNS; others need a TXT record listing an
// offered key.
TEST_F(HTTPForwardTest, NamesProvesAndAnnouncesOrRefuses) {
  // The matching key comes second, so looking at the first record alone would not be enough.
  dns_.emplace("proven.org", Records{"SHA256:other", "SHA256:mine"});
  dns_.emplace("theirs.org", Records{"SHA256:theirs"});
  // An error without not_found means the answer is unknown, so the session is told to try later
  // and not that the proof is missing.
  dns_.emplace("broken.org", base::Error("lookup broken.org: server misbehaving"));
  const struct {
    const char* reqAddr;
    const char* addr;  // the host name the record ends up with
    bool ok;
    std::string text;    // written to the session
    const char* lookup;  // the domain whose proof was looked up, if any
  } cases[] = {
      {"MyApp", "myapp.example.com", true, green("Forwarding HTTP traffic from http://myapp.example.com\r\n"), nullptr},
      {"a.b.example.com", "a.b.example.com", true, green("Forwarding HTTP traffic from http://a.b.example.com\r\n"),
       nullptr},
      {"admin", "admin.example.com", false, red("Subdomain admin.example.com is reserved. Please choose another.\r\n"),
       nullptr},
      {"WWW.Example.com", "www.example.com", false,
       red("Subdomain www.example.com is reserved. Please choose another.\r\n"), nullptr},
      // The apex is not under the domain; the session hears which records were looked up for what.
      {"example.com", "example.com", false,
       red("Domain example.com is not proven for your key: no TXT record at _zelvio-authkey.example.com or example.com lists SHA256:mine. "
           "Publish \"SHA256:mine\" at _zelvio-authkey.example.com.\r\n"), "example.com"},
      {"127.0.0.1", "127.0.0.1", false,
       red("Domain 127.0.0.1 is not proven for your key: no TXT record at _zelvio-authkey.127.0.0.1 or 127.0.0.1 lists SHA256:mine. "
           "Publish \"SHA256:mine\" at _zelvio-authkey.127.0.0.1.\r\n"), "127.0.0.1"},
      {"Proven.ORG", "proven.org", true, green("Forwarding HTTP traffic from http://proven.org\r\n"), "proven.org"},
      {"theirs.org", "theirs.org", false,
       red("Domain theirs.org is not proven for your key: no TXT record at _zelvio-authkey.theirs.org or theirs.org lists SHA256:mine. "
           "Publish \"SHA256:mine\" at _zelvio-authkey.theirs.org.\r\n"), "theirs.org"},
      {"broken.org", "broken.org", false,
       red("Domain broken.org could not be checked: the DNS lookup of _zelvio-authkey.broken.org failed. Try again "
           "later.\r\n"),
       "broken.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reqAddr);
    // Cleared for each row, since a row with a null lookup expects that DNS was not asked at all.
    lookups_.clear();
    auto conn = connection("alice");
    const auto registered = tunnels_.registry.count();
    Request r = request(conn, c.reqAddr, {"SHA256:mine"});

    EXPECT_EQ(*r.replies, std::vector<bool>{c.ok}) << "answered exactly once";
    EXPECT_EQ(r.pf->Addr, c.addr);
    EXPECT_EQ(r.pf->ReqAddr, c.reqAddr);
    EXPECT_EQ(r.writer->text(), c.text);
    EXPECT_EQ(lookups_, c.lookup ? Records{c.lookup} : Records{});
    // The result, the single reply, the route and the registry entry must tell the same story; a
    // refused request leaves no route and no registration behind.
    ASSERT_EQ(r.result.has_value(), c.ok);
    EXPECT_EQ(state_.hostRoutes->Get(c.addr), c.ok ? r.pf : nullptr);
    EXPECT_EQ(tunnels_.registry.count(), registered + (c.ok ? 1 : 0));
    if (!c.ok) continue;

    EXPECT_FALSE(r.result->fired());
    r.pf->Cancel();  // cancel-tcpip-forward
    EXPECT_TRUE(r.result->fired());
    EXPECT_EQ(state_.hostRoutes->Get(c.addr), nullptr);
    EXPECT_EQ(tunnels_.registry.count(), registered);
  }
}

TEST_F(HTTPForwardTest, LogsTheStartTheEndAndLookupErrorsAtTheirLevels) {
  dns_.emplace("broken.org", base::Error("lookup broken.org: server misbehaving"));
  auto conn = connection("alice");
  // gone.org is not in dns_, so it fails as not_found and logs at DEBUG, since a missing record is
  // an ordinary answer; the other error logs at ERROR. The lookup is made even though no key is
  // offered.
  request(conn, "gone.org");
  request(conn, "broken.org");
  EXPECT_EQ(logged("Error getting TXT records"),
            (Records{"level=DEBUG msg=\"Error getting TXT records\" pf.Addr=gone.org error=\"lookup gone.org: no such host\"",
                     "level=ERROR msg=\"Error getting TXT records\" pf.Addr=broken.org error=\"lookup broken.org: server "
                     "misbehaving\""}));

  Request r = request(conn, "myapp");
  ASSERT_TRUE(r.result.has_value());
  const auto started = logged("msg=\"HTTP forwarding started\"");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0],
            "level=INFO msg=\"HTTP forwarding started\" url=http://myapp.example.com RemoteAddr=\"\" "
            "ClientVersion=\"\" userEmail=alice@laptop");
  EXPECT_TRUE(logged("HTTP forwarding ended").empty());
  conn->cancel();  // the connection ends
  const auto ended = logged("msg=\"HTTP forwarding ended\"");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], "level=DEBUG msg=\"HTTP forwarding ended\" pf.Addr=myapp.example.com");
  EXPECT_TRUE(r.result->fired());
}

TEST_F(HTTPForwardTest, HTTPSListenerDecidesTheAnnouncedURL) {
  // With both listeners set the HTTPS one wins, and its port is shown because 8443 is not the
  // https default.
  sshtunnel::mutable_settings_for_startup().https_listen_addr = ":8443";
  sshtunnel::mutable_settings_for_startup().http_listen_addr = ":8080";
  Request r = request(connection("alice"), "myapp");
  EXPECT_EQ(r.writer->text(), green("Forwarding HTTP traffic from https://myapp.example.com:8443\r\n"));
}

// With no domain to add, myapp stays as it is and is treated like a foreign domain. The record is
// present for both requests; the first fails because it offers no key, and DNS is asked both
// times.
TEST_F(HTTPForwardTest, WithoutUserContentDomainEveryNameNeedsAProof) {
  sshtunnel::mutable_settings_for_startup().user_content_domain = "";
  dns_.emplace("myapp", Records{"SHA256:mine"});
  auto conn = connection("alice");
  Request unproven = request(conn, "myapp");
  EXPECT_EQ(*unproven.replies, std::vector<bool>{false});
  Request proven = request(conn, "myapp", {"SHA256:mine"});
  EXPECT_EQ(*proven.replies, std::vector<bool>{true});
  EXPECT_EQ(proven.pf->Addr, "myapp");
  EXPECT_EQ(proven.writer->text(), green("Forwarding HTTP traffic from http://myapp\r\n"));
  EXPECT_EQ(lookups_, (Records{"myapp", "myapp"}));
}

TEST_F(HTTPForwardTest, NoBindAddressGetsTheClientsWordThenTheNextOne) {
  // Without an SSH connection object the client address and user are empty texts.
  const auto& words = sshtunnel::util::subdomainWords;
  // The hash of client address and user picks the starting word. With 10 words and a hash of 27 it
  // would be word 7, and the one after word 9 is word 0.
  const std::uint32_t at = sshtunnel::util::IPUserHash("", "") % words.size();
  auto conn = connection("alice");
  // localhost in either case asks for a generated name. The first request still holds its word, so
  // the second moves on, though it comes from the same connection.
  Request first = request(conn, "localhost");
  Request second = request(conn, "LOCALHOST");
  EXPECT_EQ(first.pf->Addr, std::string(words[at]) + ".example.com");
  EXPECT_EQ(second.pf->Addr, std::string(words[(at + 1) % words.size()]) + ".example.com");
  EXPECT_EQ(*second.replies, std::vector<bool>{true});
  EXPECT_EQ(second.pf->ReqAddr, "LOCALHOST");
}

TEST_F(HTTPForwardTest, ATakenNameIsRefusedWithItsReasonAndFreedWhenItsForwardEnds) {
  const std::string taken = red("Subdomain myapp.example.com is already taken. Please choose another.\r\n");
  auto alice = connection("alice");
  auto bob = connection("bob");
  Request a = request(alice, "myapp");
  ASSERT_TRUE(a.result.has_value());
  Request b = request(bob, "MYAPP");
  EXPECT_EQ(*b.replies, std::vector<bool>{false});
  EXPECT_EQ(b.writer->text(), taken);
  EXPECT_FALSE(b.result.has_value());
  EXPECT_EQ(state_.hostRoutes->Get("myapp.example.com"), a.pf);

  alice->cancel();  // the owner's connection closes
  EXPECT_TRUE(a.result->fired());
  // The name stays the owner's for a while: another identity is refused it (nor given it as its word),
  // the owner's next connection gets it back at once.
  Request hijack = request(bob, "myapp");
  EXPECT_EQ(*hijack.replies, std::vector<bool>{false});
  EXPECT_EQ(hijack.writer->text(), taken);
  // A new connection with the same name has the same identity, which is what the reservation is
  // kept for.
  Request back = request(connection("alice"), "myapp");
  EXPECT_EQ(*back.replies, std::vector<bool>{true});
  back.pf->Cancel();

  state_.releasedNames.Clear();  // as when the reservation time has passed
  Request again = request(bob, "myapp");
  EXPECT_EQ(*again.replies, std::vector<bool>{true});
  EXPECT_EQ(state_.hostRoutes->Get("myapp.example.com"), again.pf);
}

TEST_F(HTTPForwardTest, AWordKeptForItsHolderIsSkippedForOthers) {
  const auto& words = sshtunnel::util::subdomainWords;
  const std::uint32_t at = sshtunnel::util::IPUserHash("", "") % words.size();
  const std::string word = std::string(words[at]) + ".example.com";
  Request first = request(connection("alice"), "localhost");
  ASSERT_EQ(first.pf->Addr, word);
  // Ending the forward frees the route but leaves the word reserved for alice, so bob's search has
  // to step over a word that has no route.
  first.pf->Cancel();
  // Same client address and user name, another key: the next word, not the dropped holder's.
  Request other = request(connection("bob"), "localhost");
  EXPECT_EQ(other.pf->Addr, std::string(words[(at + 1) % words.size()]) + ".example.com");
  // Bob still holds the next word, which does not matter here: alice's search starts at her own
  // kept word and takes it.
  Request owner = request(connection("alice"), "localhost");
  EXPECT_EQ(owner.pf->Addr, word);
}

// A name under another identity's live name is taken like the name itself (the parent's cookies would
// reach it); the parent's owner may use it, and so may anyone once the parent is gone and no longer kept
// for its holder. Reserved names reserve every name under them.
TEST_F(HTTPForwardTest, NamesUnderAnotherIdentitysNameOrAReservedNameAreRefused) {
  auto alice = connection("alice");
  auto bob = connection("bob");
  Request parent = request(alice, "victim");
  ASSERT_TRUE(parent.result.has_value());
  // One level and two levels below the name, so a check of the direct parent alone would not pass.
  for (const char* nested : {"login.victim.example.com", "a.b.victim.example.com"}) {
    Request b = request(bob, nested);
    EXPECT_EQ(*b.replies, std::vector<bool>{false}) << nested;
  }
  Request own = request(alice, "login.victim.example.com");
  EXPECT_EQ(*own.replies, std::vector<bool>{true});
  Request reserved = request(bob, "www.admin.example.com");
  EXPECT_EQ(*reserved.replies, std::vector<bool>{false});
  EXPECT_NE(reserved.writer->text().find("www.admin.example.com"), std::string::npos) << reserved.writer->text();

  parent.pf->Cancel();
  EXPECT_TRUE(parent.result->fired());
  // A parent kept for its holder after it ended still covers its subtree.
  Request underKept = request(bob, "x.victim.example.com");
  EXPECT_EQ(*underKept.replies, std::vector<bool>{false});
  state_.releasedNames.Clear();
  // Alice's login.victim.example.com is still live, yet x.victim.example.com lies beside it and
  // not under it, so it is free once the parent's reservation is gone.
  Request later = request(bob, "x.victim.example.com");
  EXPECT_EQ(*later.replies, std::vector<bool>{true});
}

TEST_F(HTTPForwardTest, EndingLeavesANewerOwnersEntryAlone) {
  auto alice = connection("alice");
  Request old = request(alice, "shared");
  ASSERT_TRUE(old.result.has_value());
  // The name is taken from the old forward before it ends (as an admin sweep does) and claimed anew.
  ASSERT_TRUE(state_.hostRoutes->DeleteIf("shared.example.com", old.pf.get()));
  Request newer = request(connection("bob"), "shared");
  ASSERT_TRUE(newer.result.has_value());

  // The late end may clear the entry only if it still points to the old forward; a removal by name
  // alone would cut off bob's live route.
  old.pf->Cancel();
  EXPECT_TRUE(old.result->fired());
  EXPECT_EQ(state_.hostRoutes->Get("shared.example.com"), newer.pf);
  EXPECT_FALSE(newer.result->fired());
}

TEST_F(HTTPForwardTest, AdminSweepEndsTheForward) {
  auto alice = connection("alice");
  Request r = request(alice, "swept");
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(sshtunnel::http::CancelPfsForUser(*state_.hostRoutes, "standalone:SHA256:alice"), Records{"swept.example.com"});
  EXPECT_TRUE(r.result->fired());
  EXPECT_EQ(tunnels_.registry.count(), registryBefore_);
}

TEST_F(HTTPForwardTest, ForwardOfAClosedConnectionEndsAtOnce) {
  auto alice = connection("alice");
  alice->cancel();  // closed while the request was on its way
  Request r = request(alice, "late");
  // A closed connection is not a refusal: the handler still returns an event, but it has fired
  // already and the name is not left routed.
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(r.result->fired());
  EXPECT_EQ(state_.hostRoutes->Get("late.example.com"), nullptr);
}

// With takeover on, a request of the same key from another connection takes a held label or word over: the
// old forward ends and its session hears why, and the name is not left kept for anyone. Another key, the
// same connection, or the setting off leave today's answers (refused, or the next word).
TEST_F(HTTPForwardTest, AnotherConnectionOfTheSameKeyTakesANameOverOnlyWithTakeoverOn) {
  const auto& words = sshtunnel::util::subdomainWords;
  const std::uint32_t at = sshtunnel::util::IPUserHash("", "") % words.size();
  const std::string nextWord = std::string(words[(at + 1) % words.size()]) + ".example.com";
  enum class Second { takesOver, refused, getsNextWord };
  const struct {
    const char* name;
    const char* addr;
    bool takeover;
    const char* second;  // the second request's key; null: on the first one's connection
    Second outcome;
  } cases[] = {
      {"label, same key", "myapp", true, "alice", Second::takesOver},
      {"word, same key", "localhost", true, "alice", Second::takesOver},
      {"label, other key", "myapp", true, "bob", Second::refused},
      {"word, other key", "localhost", true, "bob", Second::getsNextWord},
      {"label, same connection", "myapp", true, nullptr, Second::refused},
      {"word, same connection", "localhost", true, nullptr, Second::getsNextWord},
      {"label, setting off", "myapp", false, "alice", Second::refused},
      {"word, setting off", "localhost", false, "alice", Second::getsNextWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sshtunnel::mutable_settings_for_startup().tunnel_takeover = c.takeover;
    // A writer of its own, because the takeover message goes to the session of the connection that
    // loses the name, not to the writer of either request.
    auto oldSession = std::make_shared<CapturingWriter>();
    auto first = connection("alice", oldSession);
    Request a = request(first, c.addr);
    ASSERT_TRUE(a.result.has_value());
    const std::string name = a.pf->Addr;
    Request b = request(c.second ? connection(c.second) : first, c.addr);

    const bool tookOver = c.outcome == Second::takesOver;
    EXPECT_EQ(*b.replies, std::vector<bool>{c.outcome != Second::refused});
    EXPECT_EQ(a.result->fired(), tookOver) << "the old forward ends exactly when taken over";
    EXPECT_EQ(state_.hostRoutes->Get(name), tookOver ? b.pf : a.pf);
    // The text after "from" is empty because these connections have no client address.
    EXPECT_EQ(oldSession->text(), tookOver ? red("Forward taken over by a new connection from \r\n") : "");
    // Without an SSH connection a forward's end counts as its connection's end, so only the takeover
    // itself keeps the old holder from leaving a reservation.
    EXPECT_EQ(state_.releasedNames.size(), 0u);
    switch (c.outcome) {
      case Second::takesOver:
        EXPECT_EQ(b.writer->text(), green("Forwarding HTTP traffic from http://" + name + "\r\n"));
        break;
      case Second::refused:
        EXPECT_EQ(b.writer->text(), red("Subdomain " + name + " is already taken. Please choose another.\r\n"));
        break;
      case Second::getsNextWord:
        EXPECT_EQ(b.pf->Addr, nextWord);
        break;
    }
    // A refused request has no forward to cancel. After a takeover a.pf has ended already, so
    // cancelling it again has to be harmless.
    if (b.result) b.pf->Cancel();
    a.pf->Cancel();
    // These cancels leave reservations that would spoil later rows: the next word kept for bob
    // after the fourth row would be passed over when alice needs it in the sixth.
    state_.releasedNames.Clear();
  }
}

// The forward taken over holds its place in the identity's tunnel limit until it ends, which is only once
// the new request has the name: a client at its limit gets its name back from a new connection, and no more.
TEST_F(HTTPForwardTest, ATakeoverFitsTheIdentitysTunnelLimit) {
  sshtunnel::mutable_settings_for_startup().tunnel_takeover = true;
  const std::string alice = "standalone:SHA256:alice";
  // The limit of 1 comes with the connection's session, while the count is kept under the
  // identity's ID and so spans both connections.
  Request old = requestThroughPolicy(connection("alice", nullptr, 1), "myapp");
  ASSERT_TRUE(old.result.has_value());
  auto second = connection("alice", nullptr, 1);
  Request back = requestThroughPolicy(second, "myapp");
  EXPECT_EQ(*back.replies, std::vector<bool>{true});
  EXPECT_TRUE(old.result->fired());
  EXPECT_EQ(tunnels_.limiter.count(alice), 1);

  // A different name takes nothing over, so here the limit applies and the count of 1 already
  // fills it.
  Request more = requestThroughPolicy(second, "other");
  EXPECT_EQ(*more.replies, std::vector<bool>{false});
  EXPECT_EQ(more.writer->text(), red("Tunnel capacity reached (1). Close an existing tunnel or ask the instance "
                                     "administrator to review your limit.\r\n"));
  back.pf->Cancel();
  EXPECT_EQ(tunnels_.limiter.count(alice), 0);
}

TEST(FreeSubdomain, SameClientSameNameNextWordWhenTakenNothingAfterAHundred) {
  sshtunnel::TunnelState tunnels;
  sshtunnel::ForwardState state(tunnels);
  std::vector<std::string> storage;
  // The 150 words, w1000 to w1149, outnumber the 100 tries, so an empty answer further down comes
  // from the try limit and not from a used-up list.
  for (int i = 0; i < 150; ++i) storage.push_back("w" + std::to_string(1000 + i));
  std::vector<std::string_view> words(storage.begin(), storage.end());
  const std::uint32_t at = sshtunnel::util::IPUserHash("203.0.113.7", "alice") % 150;
  // Wraps like the search itself: with at being 149, name(at + 1) is built from storage[0].
  auto name = [&](std::uint32_t i) { return storage[i % 150] + ".example.com"; };

  EXPECT_EQ(sshtunnel::freeSubdomain(state, words, "example.com", "203.0.113.7", "alice"), name(at));
  EXPECT_EQ(sshtunnel::freeSubdomain(state, words, "example.com", "203.0.113.7", "alice"), name(at)) << "stable";
  EXPECT_EQ(sshtunnel::freeSubdomain(state, words, "", "203.0.113.7", "alice"), storage[at]);

  auto holder = std::make_shared<PortForward>();
  std::vector<std::string> taken;
  // Returns nothing because ASSERT_TRUE needs a void function; on failure it leaves this lambda
  // and not the test.
  auto take = [&](const std::string& host) {
    ASSERT_TRUE(state.hostRoutes->Claim(host, holder));
    taken.push_back(host);
  };
  take(name(at));
  EXPECT_EQ(sshtunnel::freeSubdomain(state, words, "example.com", "203.0.113.7", "alice"), name(at + 1));
  // Adds 98 names to the first one, so at to at + 98 are held and the 100th try, at + 99, is the
  // last that can succeed.
  for (std::uint32_t i = 1; i < 99; ++i) take(name(at + i));  // wraps past the end of the list
  EXPECT_EQ(sshtunnel::freeSubdomain(state, words, "example.com", "203.0.113.7", "alice"), name(at + 99)) << "100th";
  // Now 100 are held and 50 are free, but the search has spent its tries and answers with an empty
  // text.
  take(name(at + 99));
  EXPECT_EQ(sshtunnel::freeSubdomain(state, words, "example.com", "203.0.113.7", "alice"), "") << "101st is not tried";

  // A short list whose names are all held is walked round and round, still only 100 times.
  const std::vector<std::string_view> few = {"few1", "few2", "few3"};
  for (auto w : few) take(std::string(w) + ".example.com");
  EXPECT_EQ(sshtunnel::freeSubdomain(state, few, "example.com", "x", "y"), "");
  // An empty list has no starting word: a remainder by its size of zero would be undefined, so the
  // empty answer has to come without one.
  EXPECT_EQ(sshtunnel::freeSubdomain(state, {}, "example.com", "203.0.113.7", "alice"), "");

  for (const auto& host : taken) state.hostRoutes->DeleteIf(host, holder.get());
}

TEST(HTTPForwardURL, ListenerAddressDecidesSchemeAndPort) {
  // The auto drops the reference, so this is a copy. The fixture is not used here, so the test has
  // to put the settings back itself.
  const auto saved = sshtunnel::mutable_settings_for_startup();
  const struct {
    const char* http;
    const char* https;
    const char* host;
    const char* url;
  } cases[] = {
      {":80", "", "a.example.com", "http://a.example.com"},
      {":8080", "", "a.example.com", "http://a.example.com:8080"},
      {"0.0.0.0:80", "", "a.example.com", "http://a.example.com"},
      {"[::]:8080", "", "a.example.com", "http://a.example.com:8080"},
      {"/run/sshtunnel/http.sock", "", "a.example.com", "http://a.example.com"},
      {":8080", ":443", "a.example.com", "https://a.example.com"},
      {":80", ":8443", "a.example.com", "https://a.example.com:8443"},
      {"", ":8443", "a.example.com", "https://a.example.com:8443"},
      {":8080", "", "::1", "http://[::1]:8080"},
      {":80", "", "::1", "http://::1"},
  };
  for (const auto& c : cases) {
    auto& s = sshtunnel::mutable_settings_for_startup();
    s.http_listen_addr = c.http;
    s.https_listen_addr = c.https;
    EXPECT_EQ(sshtunnel::httpForwardURL(c.host), c.url) << c.http << " / " << c.https << " / " << c.host;
  }
  sshtunnel::mutable_settings_for_startup() = saved;
}

}  // namespace
