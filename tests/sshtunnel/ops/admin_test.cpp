/*
 * Tests the admin HTTP interface: the token check, the disconnect-user endpoint, the screen that
 * judges a request by its headers, the JSON views and the HTML page with its disconnect form.
 * Requests are built in memory and handed straight to the code under test, with handlers run as
 * coroutines on a local io_context. The fixture's cancel callback records the ids it gets and
 * returns the hosts a test has set; AdminViewsTest adds connections and tunnels to the state the
 * handler reads. Log output is redirected during each fixture test, so set-up and teardown must
 * stay paired.
 */
#include "sshtunnel/ops/admin.h"

#include "log/logger.h"
#include "ssh/base64.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/host_routes.h"
#include "sshtunnel/session/connection_context.h"
#include "sshtunnel/tunnels/registry.h"

#include <boost/json/parse.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using sshtunnel::http::Request;
using sshtunnel::http::Response;

constexpr const char* kToken = "s3cret-token";
constexpr const char* kPath = "/admin/tunnels/disconnect-user";

// set() replaces an earlier field of the same name, so a repeated header keeps its last value.
// prepare_payload() derives the length header from the body and so has to come after the body is
// set.
Request makeRequest(bhttp::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = "") {
  Request req(method, target, 11);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// When the dedicated header is present it decides alone: a wrong value there is not rescued by a
// right bearer token. Otherwise Authorization counts, with or without an exact "Bearer " prefix
// and with spaces around the token dropped. An empty configured token refuses the request, even
// one whose header is just as empty.
TEST(AdminAuth, TokenSources) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* configured;
    bool ok;
  } cases[] = {
      {"no headers", {}, kToken, false},
      {"dedicated header", {{"X-Zelvio-Admin-Token", kToken}}, kToken, true},
      {"dedicated header wrong", {{"X-Zelvio-Admin-Token", "nope"}}, kToken, false},
      {"dedicated header decides alone",
       {{"X-Zelvio-Admin-Token", "nope"}, {"Authorization", std::string("Bearer ") + kToken}},
       kToken,
       false},
      {"bearer", {{"Authorization", std::string("Bearer ") + kToken}}, kToken, true},
      {"bearer with trailing spaces", {{"Authorization", std::string("Bearer ") + kToken + "   "}}, kToken, true},
      {"bearer with extra inner spaces", {{"Authorization", std::string("Bearer    ") + kToken}}, kToken, true},
      {"bare token", {{"Authorization", kToken}}, kToken, true},
      {"lower-case bearer is part of the token", {{"Authorization", std::string("bearer ") + kToken}}, kToken, false},
      {"bearer alone", {{"Authorization", "Bearer "}}, kToken, false},
      {"prefix of the token", {{"Authorization", "s3cret"}}, kToken, false},
      {"token with a suffix", {{"X-Zelvio-Admin-Token", std::string(kToken) + "x"}}, kToken, false},
      {"nothing configured", {{"X-Zelvio-Admin-Token", ""}, {"Authorization", ""}}, "", false},
      {"nothing configured, something presented", {{"X-Zelvio-Admin-Token", "x"}}, "", false},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(bhttp::verb::post, kPath, c.headers);
    EXPECT_EQ(sshtunnel::http::authorizedAdminRequest(req, c.configured), c.ok) << c.name;
  }
}

// Drives the admin router directly, recording what it asks the routing table to cancel.
class AdminHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset_for_tests();
    // The sink writes under mu_, so a test holds the same lock while it reads log_.
    logging::set_output([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    // The handler works on tunnels_ itself, so rows added after this point are seen by later
    // requests. hosts_ is read at each call, which lets a test change the canned answer between
    // requests.
    handler_ = sshtunnel::http::NewAdminHandler(kToken, {tunnels_, [this](const std::string& userID) {
                                                  cancelled_.push_back(userID);
                                                  return hosts_;
                                                }});
  }
  // The sink holds a pointer to this fixture, so it is taken out before the fixture is destroyed.
  void TearDown() override {
    logging::set_output(nullptr);
    logging::reset_for_tests();
  }

  // A finished run() leaves the context stopped. Without restart() the second call's run() would
  // return at once and f.get() would wait forever. req is this function's own copy and outlives
  // the coroutine, which has ended when run() returns.
  Response Serve(Request req) {
    auto f = asio::co_spawn(io_, handler_(req, {}), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }
  Response Post(std::string body, std::string target = kPath) {
    return Serve(makeRequest(bhttp::verb::post, target, {{"X-Zelvio-Admin-Token", kToken}}, std::move(body)));
  }

  // The tables the handler reads: the test's own.
  sshtunnel::TunnelState tunnels_;
  asio::io_context io_;
  // Declared after tunnels_ and io_, so it is destroyed before them.
  sshtunnel::http::Handler handler_;
  std::vector<std::string> hosts_;
  std::vector<std::string> cancelled_;
  std::mutex mu_;
  std::string log_;
};

// The rows pin the order of the checks: path, token, method, body. An unknown path gives 404 even
// without a token, a wrong token on GET gives 401 rather than 405, and a GET with an empty body
// gives 405 rather than 400. In the body, a wrong type counts as invalid JSON, while a missing,
// null or blank user_id counts as not given.
TEST_F(AdminHandlerTest, Refusals) {
  const struct {
    const char* name;
    bhttp::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bhttp::status status;
    const char* answer;
  } cases[] = {
      {"no token", bhttp::verb::post, kPath, {}, R"({"user_id":"u"})", bhttp::status::unauthorized, "unauthorized\n"},
      {"GET with a wrong token: authorisation first",
       bhttp::verb::get, kPath, {{"X-Zelvio-Admin-Token", "wrong"}}, "", bhttp::status::unauthorized,
       "unauthorized\n"},
      {"GET with the right token", bhttp::verb::get, kPath, {{"X-Zelvio-Admin-Token", kToken}}, "",
       bhttp::status::method_not_allowed, "method not allowed\n"},
      {"PUT with a bearer token", bhttp::verb::put, kPath, {{"Authorization", std::string("Bearer ") + kToken}},
       R"({"user_id":"u"})", bhttp::status::method_not_allowed, "method not allowed\n"},
      {"not JSON", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, "user_id=u",
       bhttp::status::bad_request, "invalid json\n"},
      {"empty body", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, "", bhttp::status::bad_request,
       "invalid json\n"},
      {"truncated object", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, R"({"user_id":"u")",
       bhttp::status::bad_request, "invalid json\n"},
      {"array", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, R"(["u"])", bhttp::status::bad_request,
       "invalid json\n"},
      {"user_id a number", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, R"({"user_id":7})",
       bhttp::status::bad_request, "invalid json\n"},
      {"empty object", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, "{}", bhttp::status::bad_request,
       "user_id required\n"},
      {"white space only", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}},
       "{\"user_id\":\" \\t\\n\"}", bhttp::status::bad_request, "user_id required\n"},
      {"null id", bhttp::verb::post, kPath, {{"X-Zelvio-Admin-Token", kToken}}, R"({"user_id":null})",
       bhttp::status::bad_request, "user_id required\n"},
      {"other path", bhttp::verb::post, "/admin/tunnels/disconnect-user/x", {{"X-Zelvio-Admin-Token", kToken}},
       R"({"user_id":"u"})", bhttp::status::not_found, "404 page not found\n"},
      {"other path without token", bhttp::verb::get, "/favicon.ico", {}, "", bhttp::status::not_found,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = Serve(makeRequest(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(res.result(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.answer) << c.name;
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(cancelled_.empty()) << "no refused request reaches the routing table";
}

// The callback gets the id trimmed, and the no-break space U+00A0 counts as white space. Text
// after the closing brace is ignored, though a truncated object is refused. With no hosts the list
// is null, not an empty array. In the answer <, > and & inside a host are written as Unicode
// escapes.
TEST_F(AdminHandlerTest, DisconnectsAnAccount) {
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> hosts;
    const char* userID;
    const char* answer;
  } cases[] = {
      {"no tunnels", R"({"user_id":"standalone:SHA256:abc"})", {}, "standalone:SHA256:abc",
       "{\"disconnected_hosts\":null,\"count\":0}\n"},
      {"two hosts, id trimmed, trailing data ignored", "{\"user_id\":\"  plugin:u1\\u00a0\", \"x\":[1,{}]} trailing",
       {"a.example.com", "b.example.com"}, "plugin:u1",
       "{\"disconnected_hosts\":[\"a.example.com\",\"b.example.com\"],\"count\":2}\n"},
      {"key case ignored, unsafe characters escaped", R"({"USER_ID":"u"})", {"x<y>&\"z"}, "u",
       "{\"disconnected_hosts\":[\"x\\u003cy\\u003e\\u0026\\\"z\"],\"count\":1}\n"},
  };
  for (const auto& c : cases) {
    hosts_ = c.hosts;
    cancelled_.clear();
    auto res = Post(c.body);
    EXPECT_EQ(res.result(), bhttp::status::ok) << c.name;
    EXPECT_EQ(res[bhttp::field::content_type], "application/json") << c.name;
    EXPECT_EQ(res.body(), c.answer) << c.name;
    // Exactly one call per request; this relies on cancelled_ being cleared before each one.
    EXPECT_EQ(cancelled_, std::vector<std::string>{c.userID}) << c.name;
  }
  std::lock_guard lock(mu_);
  EXPECT_NE(log_.find("WARN Disconnected tunnels for banned user userID=plugin:u1 count=2 "
                      "hosts=\"[a.example.com b.example.com]\""),
            std::string::npos)
      << log_;
}

// With the server's routing table behind it, the handler removes the account's routes from that table:
// none while the account holds nothing, its host once it holds one.
TEST(AdminHandlerRoutes, RemovesTheAccountsRoutesFromTheServersTable) {
  sshtunnel::TunnelState tunnels;
  sshtunnel::ForwardState forwards(tunnels);
  asio::io_context io;
  // forwards is captured by reference and declared earlier, so it outlives the handler. The
  // callback goes to hostRoutes at each request, so a route claimed later is found.
  auto handler = sshtunnel::http::NewAdminHandler(kToken, {tunnels, [&forwards](const std::string& userID) {
                                                     return sshtunnel::http::CancelPfsForUser(*forwards.hostRoutes,
                                                                                              userID);
                                                   }});
  auto serve = [&] {
    auto req = makeRequest(bhttp::verb::post, kPath, {{"Authorization", std::string("Bearer ") + kToken}},
                           R"({"user_id":"plugin:p"})");
    auto f = asio::co_spawn(io, handler(req, {}), asio::use_future);
    io.restart();
    io.run();
    return f.get().body();
  };
  EXPECT_EQ(serve(), "{\"disconnected_hosts\":null,\"count\":0}\n");
  sshtunnel::standaloneAuthSession owner;
  // The account is matched through the identity of the connection that owns the forward, so this
  // id must equal the user_id in the request body.
  owner.Identity.ID = "plugin:p";
  auto conn = sshtunnel::newConnectionContext(owner);
  auto pf = sshtunnel::ssh2::NewPortForward(conn, nullptr, "p.example.com", 80, nullptr);
  ASSERT_TRUE(forwards.hostRoutes->Claim("p.example.com", pf));
  EXPECT_EQ(serve(), "{\"disconnected_hosts\":[\"p.example.com\"],\"count\":1}\n");
  // Cancelling has two effects: the host is gone from the table, and the forward's own context is
  // done.
  EXPECT_EQ(forwards.hostRoutes->Get("p.example.com"), nullptr);
  EXPECT_TRUE(pf->Ctx->done()) << "the forward was cancelled";
  conn->cancel();
}

// User name and password are joined by a colon before encoding, so an empty user still yields
// ":s3cret-token".
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + ssh::base64_encode(user + ":" + password);
}

// The screen answers strangers from the header alone, path by path; the page also takes the Basic
// credentials a browser sends, and asks for them.
TEST(AdminScreen, PathsAndCredentials) {
  auto screen = sshtunnel::http::NewAdminScreen(kToken);
  const std::string bearer = std::string("Bearer ") + kToken;
  // The path is matched without its query, and an unknown one gives 404 with or without a token.
  // For Basic the password alone counts: the wrong-password row sends the token as user name and
  // is still refused. The Basic scheme name is taken in lower case too, and credentials that can't
  // be decoded are refused like missing ones. The Basic challenge goes out with the 401 of the
  // page and its form, not with that of the endpoint and the views.
  const struct {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<bhttp::status> status;  // nothing: the request goes on to the handler
    bool asksForBasic;
  } cases[] = {
      {"old endpoint, no token", kPath, {}, bhttp::status::unauthorized, false},
      {"old endpoint does not take Basic", kPath, {{"Authorization", basic("x", kToken)}}, bhttp::status::unauthorized,
       false},
      {"old endpoint, token", kPath, {{"Authorization", bearer}}, std::nullopt, false},
      {"tunnels view, no token", "/api/tunnels", {}, bhttp::status::unauthorized, false},
      {"identities view, token and query", "/api/identities?limit=3", {{"X-Zelvio-Admin-Token", kToken}},
       std::nullopt, false},
      {"views do not take Basic", "/api/tunnels", {{"Authorization", basic("x", kToken)}},
       bhttp::status::unauthorized, false},
      {"page, nothing", "/", {}, bhttp::status::unauthorized, true},
      {"page, Basic with the token as password", "/", {{"Authorization", basic("anyone", kToken)}}, std::nullopt, false},
      {"page, Basic scheme in lower case", "/?notice=x", {{"Authorization", "basic " + ssh::base64_encode(std::string(":") + kToken)}},
       std::nullopt, false},
      {"page, Basic with a wrong password", "/", {{"Authorization", basic(kToken, "nope")}},
       bhttp::status::unauthorized, true},
      {"page, Basic that is not base64", "/", {{"Authorization", "Basic %%%"}}, bhttp::status::unauthorized, true},
      {"page, bearer token", "/", {{"Authorization", bearer}}, std::nullopt, false},
      {"page's form, Basic", "/disconnect", {{"Authorization", basic("", kToken)}}, std::nullopt, false},
      {"page's form, nothing", "/disconnect", {}, bhttp::status::unauthorized, true},
      {"unknown path, token", "/api", {{"Authorization", bearer}}, bhttp::status::not_found, false},
      {"unknown path below the page", "/index.html", {}, bhttp::status::not_found, false},
  };
  for (const auto& c : cases) {
    // All rows use GET, even for the endpoints that want POST, and those with a token pass: the
    // method is left to the handler.
    auto answer = screen(makeRequest(bhttp::verb::get, c.target, c.headers));
    // Fatal on a mismatch, so below this line a present answer means c.status holds a value and
    // may be dereferenced.
    ASSERT_EQ(answer.has_value(), c.status.has_value()) << c.name;
    if (!answer) continue;
    EXPECT_EQ(answer->result(), *c.status) << c.name;
    EXPECT_EQ(answer->find(bhttp::field::www_authenticate) != answer->end(), c.asksForBasic) << c.name;
  }
}

// The views and the page read the registry and connection table the handler was given; each test puts its
// own rows there.
class AdminViewsTest : public AdminHandlerTest {
 protected:
  void SetUp() override {
    AdminHandlerTest::SetUp();
    // track() returns the function that takes the connection out again, kept for TearDown. The
    // callback passed in is what a disconnect calls for this connection; here it just counts.
    untrack_.push_back(tunnels_.connections.track(alice_, [this] { ++closed_; }));
    untrack_.push_back(tunnels_.connections.track(bob_, [this] { ++closed_; }));
    // Alice owns tun0 (http) and tun1 (tcp, port 40001), Bob owns tun2 (tcp, port 40002). Their
    // bytes to the service are 1000, 2000 and 3000, so a sum shows which tunnels went into it.
    for (int i = 0; i < 3; ++i) {
      sshtunnel::standaloneTunnelRecord r;
      r.Tunnel.ID = "tun" + std::to_string(i);
      r.Tunnel.Identity = i < 2 ? alice_.Identity : bob_.Identity;
      r.Tunnel.Protocol = i == 0 ? "http" : "tcp";
      r.Tunnel.Endpoint = i == 0 ? "http://<b>x</b>.example.com" : "example.com:" + std::to_string(40000 + i);
      r.Tunnel.RemoteIP = "192.0.2.1";
      // The id is copied into the callback because r is moved into the registry below. Cancelling
      // records the id and leaves the row in place, so a later case can cancel the same tunnel
      // again.
      r.Cancel = [this, id = r.Tunnel.ID] { cancelledTunnels_.push_back(id); };
      auto traffic = std::make_shared<sshtunnel::ssh2::TunnelTraffic>();
      traffic->bytesToService += 1000 * (i + 1);
      traffic->bytesToVisitor += 3;
      // Opened and not closed, so each tunnel has one live connection and a total of one.
      traffic->connectionOpened();
      r.Traffic = traffic;
      tunnels_.registry.add(std::move(r));
    }
  }
  // tunnels_ belongs to the base fixture and is destroyed after cancelledTunnels_ and closed_. The
  // rows and tracked connections hold callbacks that use these members, so they are removed first.
  void TearDown() override {
    for (int i = 0; i < 3; ++i) tunnels_.registry.remove("tun" + std::to_string(i));
    for (auto& u : untrack_) u();
    AdminHandlerTest::TearDown();
  }
  // The right token is sent by default; passing {} sends no headers at all.
  Response Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {
                                        {"X-Zelvio-Admin-Token", kToken}}) {
    return Serve(makeRequest(bhttp::verb::get, std::move(target), std::move(headers)));
  }
  // Basic credentials get the request past the handler's own check; the token typed in the form is
  // a separate field of the body.
  Response PostForm(std::string body) {
    return Serve(makeRequest(bhttp::verb::post, "/disconnect", {{"Authorization", basic("", kToken)}}, std::move(body)));
  }

  // The last identity field is the label; its markup must come out escaped in the HTML page but
  // unchanged in the JSON views.
  sshtunnel::standaloneAuthSession alice_{{"standalone:SHA256:alice", "SHA256:alice", "Alice <script>x</script>"}, 0};
  // The space and ampersand in this id need encoding in a query string and escaping in HTML.
  sshtunnel::standaloneAuthSession bob_{{"plugin:bob & co", "", "Bob"}, 0};
  std::vector<std::function<void()>> untrack_;
  std::vector<std::string> cancelledTunnels_;
  int closed_ = 0;
};

// Rows come in id order and next_cursor is the id of the last one returned: with limit 2 the first
// page holds tun0 and tun1 and gives tun1. The next page starts after that id, and an empty
// next_cursor says there is no more.
TEST_F(AdminViewsTest, TunnelsPageByCursorWithTraffic) {
  auto first = Get("/api/tunnels?limit=2");
  ASSERT_EQ(first.result(), bhttp::status::ok) << first.body();
  EXPECT_EQ(first[bhttp::field::content_type], "application/json");
  EXPECT_EQ(first[bhttp::field::cache_control], "no-store");
  auto page = boost::json::parse(first.body()).as_object();
  ASSERT_EQ(page["tunnels"].as_array().size(), 2u);
  auto& t0 = page["tunnels"].as_array()[0].as_object();
  EXPECT_EQ(t0["id"].as_string(), "tun0");
  EXPECT_EQ(t0["protocol"].as_string(), "http");
  EXPECT_EQ(t0["identity"].as_object()["label"].as_string(), "Alice <script>x</script>");
  EXPECT_EQ(t0["bytes_to_service"].to_number<std::uint64_t>(), 1000u);
  EXPECT_EQ(t0["bytes_to_visitor"].to_number<std::uint64_t>(), 3u);
  EXPECT_EQ(t0["connections"].to_number<std::int64_t>(), 1);
  EXPECT_EQ(t0["connections_total"].to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(page["next_cursor"].as_string(), "tun1");

  auto rest = boost::json::parse(Get("/api/tunnels?limit=2&cursor=tun1").body()).as_object();
  ASSERT_EQ(rest["tunnels"].as_array().size(), 1u);
  EXPECT_EQ(rest["tunnels"].as_array()[0].as_object()["id"].as_string(), "tun2");
  EXPECT_EQ(rest["next_cursor"].as_string(), "");
}

TEST_F(AdminViewsTest, IdentitiesSumTheirTunnels) {
  // The cursor is the identity id, percent-encoded like any query value.
  auto res = Get("/api/identities?cursor=plugin%3Abob+%26+co");
  ASSERT_EQ(res.result(), bhttp::status::ok) << res.body();
  auto page = boost::json::parse(res.body()).as_object();
  // The cursor decodes to "plugin:bob & co", with + read as a space. Identities are ordered by id
  // and p sorts before s, so the page starts after Bob and Alice is left alone.
  ASSERT_EQ(page["identities"].as_array().size(), 1u);
  auto& alice = page["identities"].as_array()[0].as_object();
  EXPECT_EQ(alice["identity"].as_object()["id"].as_string(), "standalone:SHA256:alice");
  EXPECT_EQ(alice["ssh_connections"].to_number<std::int64_t>(), 1);
  EXPECT_EQ(alice["tunnels"].to_number<std::int64_t>(), 2);
  // tun0 and tun1 together: 1000 + 2000 bytes, and one open connection each. tun2 is Bob's and
  // does not count.
  EXPECT_EQ(alice["bytes_to_service"].to_number<std::uint64_t>(), 3000u);
  EXPECT_EQ(alice["connections"].to_number<std::int64_t>(), 2);
}

// A limit must be a number from 1 to 100, and an empty one is refused instead of falling back to a
// default. %zz can't be decoded and gets its own answer, apart from that for a cursor of 257
// characters. The token is right in these rows, so the refusals come from the checks after it.
TEST_F(AdminViewsTest, BadQueriesAreRefused) {
  const struct {
    std::string target;
    bhttp::verb method;
    bhttp::status status;
    const char* answer;
  } cases[] = {
      {"/api/tunnels?limit=0", bhttp::verb::get, bhttp::status::bad_request, "limit must be between 1 and 100\n"},
      {"/api/tunnels?limit=101", bhttp::verb::get, bhttp::status::bad_request, "limit must be between 1 and 100\n"},
      {"/api/identities?limit=-1", bhttp::verb::get, bhttp::status::bad_request, "limit must be between 1 and 100\n"},
      {"/api/tunnels?limit=", bhttp::verb::get, bhttp::status::bad_request, "limit must be between 1 and 100\n"},
      {"/api/tunnels?cursor=" + std::string(257, 'a'), bhttp::verb::get, bhttp::status::bad_request,
       "cursor is too long\n"},
      {"/api/tunnels?cursor=%zz", bhttp::verb::get, bhttp::status::bad_request, "invalid query\n"},
      {"/api/identities", bhttp::verb::post, bhttp::status::method_not_allowed, "method not allowed\n"},
      {"/", bhttp::verb::post, bhttp::status::method_not_allowed, "method not allowed\n"},
      {"/disconnect", bhttp::verb::get, bhttp::status::method_not_allowed, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto res = Serve(makeRequest(c.method, c.target, {{"X-Zelvio-Admin-Token", kToken}}));
    EXPECT_EQ(res.result(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.answer) << c.target;
  }
  // The handler checks the token itself too, for listeners without the screen.
  EXPECT_EQ(Get("/api/tunnels", {}).result(), bhttp::status::unauthorized);
  EXPECT_EQ(Get("/", {}).result(), bhttp::status::unauthorized);
}

// The label, an endpoint and an id on this page contain markup characters. The policy starts from
// default-src 'none' and allows styles by hash, so a changed style sheet needs a new hash to be
// applied.
TEST_F(AdminViewsTest, PageEscapesWhatUsersChoseAndLoadsNothing) {
  auto res = Get("/", {{"Authorization", basic("", kToken)}});
  ASSERT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res[bhttp::field::content_type], "text/html; charset=utf-8");
  const std::string csp(res["Content-Security-Policy"]);
  EXPECT_TRUE(csp.starts_with("default-src 'none'; style-src 'sha256-")) << csp;
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
  const std::string& html = res.body();
  EXPECT_EQ(html.find("<script"), std::string::npos) << "user text is never markup";
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The absence checks above would also pass if the text were left out, so the escaped forms must
  // be present.
  EXPECT_NE(html.find("Alice &lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("http://&lt;b&gt;x&lt;/b&gt;.example.com"), std::string::npos);
  // The browser turns &amp; back into & before it submits the field, so the form sends the real
  // id.
  EXPECT_NE(html.find("name=\"identity_id\" value=\"plugin:bob &amp; co\""), std::string::npos);
  EXPECT_NE(html.find("name=\"tunnel_id\" value=\"tun2\""), std::string::npos);
  EXPECT_NE(html.find("<form method=\"post\" action=\"/disconnect\""), std::string::npos);
  EXPECT_EQ(html.find(kToken), std::string::npos) << "the page never carries the token";
  for (auto external : {"http-equiv", "src=", "<link", "@import", "url("}) {
    EXPECT_EQ(html.find(external), std::string::npos) << external;
  }
}

// The request's own credentials are not enough: the form must repeat the token in its body, and
// without the right one nothing is cancelled. A wrong token, like a success, is answered with 303
// and a notice in the query, so the browser goes back to the page by GET. With the right token, a
// body that names no target or can't be decoded gets 400.
TEST_F(AdminViewsTest, PageButtonsDisconnectOnlyWithTheTypedToken) {
  const std::string token = std::string("token=") + kToken;
  const struct {
    const char* name;
    std::string body;
    bhttp::status status;
    const char* location;
    std::vector<std::string> tunnels;
    int connections;
  } cases[] = {
      {"no token typed", "tunnel_id=tun1", bhttp::status::see_other, "/?notice=wrong-token", {}, 0},
      {"wrong token typed", "token=nope&tunnel_id=tun1", bhttp::status::see_other, "/?notice=wrong-token", {}, 0},
      {"one tunnel", token + "&tunnel_id=tun1", bhttp::status::see_other, "/?notice=tunnel-disconnected", {"tun1"}, 0},
      {"a tunnel that has ended", token + "&tunnel_id=gone", bhttp::status::see_other, "/?notice=tunnel-gone", {}, 0},
      {"an identity: its connections and tunnels", token + "&identity_id=standalone%3ASHA256%3Aalice",
       bhttp::status::see_other, "/?notice=identity-disconnected", {"tun0", "tun1"}, 1},
      {"nothing named", token, bhttp::status::bad_request, "", {}, 0},
      {"not a form", token + "&tunnel_id=%g1", bhttp::status::bad_request, "", {}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so what the last case recorded is cleared first.
    cancelledTunnels_.clear();
    closed_ = 0;
    auto res = PostForm(c.body);
    EXPECT_EQ(res.result(), c.status) << c.name << ": " << res.body();
    // A 400 carries no Location here; the lookup of an absent field gives an empty string, which
    // matches "".
    EXPECT_EQ(res[bhttp::field::location], c.location) << c.name;
    // Naming Alice cancels her tun0 and tun1. tun1 is found again although an earlier row
    // cancelled it, because the test's callback leaves it registered.
    EXPECT_EQ(cancelledTunnels_, c.tunnels) << c.name;
    EXPECT_EQ(closed_, c.connections) << c.name;
  }
  // log_ holds the lines of all the cases; connections=1 and tunnels=2 come from Alice's row.
  std::lock_guard lock(mu_);
  EXPECT_NE(log_.find("WARN Admin page disconnect refused: wrong token"), std::string::npos) << log_;
  EXPECT_NE(log_.find("WARN Disconnected identity from the admin page identityID=standalone:SHA256:alice "
                      "connections=1 tunnels=2"),
            std::string::npos)
      << log_;
}

}  // namespace
