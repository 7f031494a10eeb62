#include "sshtunnel/ops/admin.h"

#include "log/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using sshtunnel::http::Request;
using sshtunnel::http::Response;

constexpr const char* kToken = "s3cret-token";
constexpr const char* kPath = "/admin/tunnels/disconnect-user";

Request makeRequest(bhttp::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = "") {
  Request req(method, target, 11);
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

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
    logging::set_output([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    handler_ = sshtunnel::http::NewAdminHandler(kToken, [this](const std::string& userID) {
      cancelled_.push_back(userID);
      return hosts_;
    });
  }
  void TearDown() override {
    logging::set_output(nullptr);
    logging::reset_for_tests();
  }

  Response Serve(Request req) {
    auto f = asio::co_spawn(io_, handler_(req, {}), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }
  Response Post(std::string body, std::string target = kPath) {
    return Serve(makeRequest(bhttp::verb::post, target, {{"X-Zelvio-Admin-Token", kToken}}, std::move(body)));
  }

  asio::io_context io_;
  sshtunnel::http::Handler handler_;
  std::vector<std::string> hosts_;
  std::vector<std::string> cancelled_;
  std::mutex mu_;
  std::string log_;
};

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
      {"other path without token", bhttp::verb::get, "/", {}, "", bhttp::status::not_found, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = Serve(makeRequest(c.method, c.target, c.headers, c.body));
    EXPECT_EQ(res.result(), c.status) << c.name;
    EXPECT_EQ(res.body(), c.answer) << c.name;
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_TRUE(cancelled_.empty()) << "no refused request reaches the routing table";
}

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
    EXPECT_EQ(cancelled_, std::vector<std::string>{c.userID}) << c.name;
  }
  std::lock_guard lock(mu_);
  EXPECT_NE(log_.find("WARN Disconnected tunnels for banned user userID=plugin:u1 count=2 "
                      "hosts=\"[a.example.com b.example.com]\""),
            std::string::npos)
      << log_;
}

// Without an installed routing table no account has tunnels; once one is installed the default handler
// uses it.
TEST(AdminHandlerDefault, UsesTheInstalledRoutingTable) {
  asio::io_context io;
  auto handler = sshtunnel::http::NewAdminHandler(kToken);
  auto serve = [&] {
    auto req = makeRequest(bhttp::verb::post, kPath, {{"Authorization", std::string("Bearer ") + kToken}},
                           R"({"user_id":"plugin:p"})");
    auto f = asio::co_spawn(io, handler(req, {}), asio::use_future);
    io.restart();
    io.run();
    return f.get().body();
  };
  EXPECT_EQ(serve(), "{\"disconnected_hosts\":null,\"count\":0}\n");
  sshtunnel::http::setCancelPfsForUser([](const std::string& id) { return std::vector<std::string>{id + ".host"}; });
  EXPECT_EQ(serve(), "{\"disconnected_hosts\":[\"plugin:p.host\"],\"count\":1}\n");
  sshtunnel::http::setCancelPfsForUser(nullptr);
}

}  // namespace
