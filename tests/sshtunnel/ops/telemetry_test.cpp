/*
 * Exercises start-up telemetry end to end: building and encoding the event, choosing the collector
 * URL, sending the request, and logging when that fails. Requests go to a loopback HTTP or HTTPS
 * server that runs on its own thread, while the code under test runs on an io_context that each
 * test drives itself until its work is done. The fixture captures the structured log, so tests can
 * require silence on success and a single line on failure. Because the log and the recorded
 * requests can be touched from different threads, each sits behind a mutex.
 */
#include "sshtunnel/ops/telemetry.h"

#include "async/listen.h"
#include "http/server.h"
#include "log/logger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = sshtunnel::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback collector on its own thread: records every request and answers with `status` and `body`, or
// never answers when `answer` is false.
class Collector {
 public:
  // The defaults describe a plain HTTP collector that answers 202 with an empty body, so a test
  // passes {} when it needs nothing special.
  struct Options {
    bhttp::status status = bhttp::status::accepted;
    std::string body;
    bool answer = true;
    std::string certPath, keyPath;  // both set: serve TLS
  };

  // The order matters: port 0 lets the system pick a free port, so the URL can only be built once
  // the listener is bound. The thread starts last, when everything the handler uses is in place,
  // and a client that connects before then waits in the listen backlog.
  explicit Collector(Options o) : options_(std::move(o)) {
    auto ln = sshtunnel::listen(io_, "127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    listener_ = std::move(*ln);
    url_ = std::string(options_.certPath.empty() ? "http://" : "https://") + listener_->Addr() +
           "/api/analytics/self-hosted-start";
    server_ = std::make_shared<http::Server>(
        http::ServerOptions{}, [this](http::Request& req, const http::RequestInfo&) { return serve(req); });
    auto serving = options_.certPath.empty() ? server_->Serve(*listener_)
                                             : server_->ServeTLS(*listener_, options_.certPath, options_.keyPath);
    asio::co_spawn(io_, std::move(serving), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context makes run() return even while a silent handler is still suspended;
  // without it the join would never finish. The join comes before any member is destroyed, since
  // the thread uses them.
  ~Collector() {
    io_.stop();
    thread_.join();
  }

  const std::string& url() const { return url_; }
  // Returns a copy made under the lock, so the caller can inspect it while the server thread goes
  // on recording.
  std::vector<http::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<http::Response> serve(http::Request& req) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the decision to answer, so a request is visible to the test even when its
      // client times out.
      requests_.push_back(req);
    }
    if (!options_.answer) {
      // A timer set to the latest possible time suspends only this coroutine. The collector's
      // thread stays free, and the connection stays open without a response until the client gives
      // up or the collector is destroyed.
      asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    http::Response res(options_.status, req.version());
    res.body() = options_.body;
    co_return res;
  }

  Options options_;
  // Declared before the listener and the server, so it is destroyed after them; both depend on it.
  asio::io_context io_;
  std::unique_ptr<sshtunnel::Listener> listener_;
  std::shared_ptr<http::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::vector<http::Request> requests_;
  std::thread thread_;
};

Collector::Options answering(bhttp::status status, std::string body = "") {
  Collector::Options o;
  o.status = status;
  o.body = std::move(body);
  return o;
}
Collector::Options silent() {
  Collector::Options o;
  o.answer = false;
  return o;
}
Collector::Options overTLS(std::string cert, std::string key) {
  Collector::Options o;
  o.certPath = std::move(cert);
  o.keyPath = std::move(key);
  return o;
}

// "selfhosted." and 32 lower-case hexadecimal digits.
bool isEventID(std::string_view id) {
  constexpr std::string_view kPrefix = "selfhosted.";
  // The length check makes the id exactly 11 + 32 = 43 characters and runs before the scan, which
  // then covers just the digits.
  if (!id.starts_with(kPrefix) || id.size() != kPrefix.size() + 32) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Constant values let the encoding test compare the complete JSON text, and spare the sending
// tests any dependence on the build or the machine.
sshtunnel::selfHostedStartupEvent fixedEvent() {
  return {.EventID = "selfhosted.00112233445566778899aabbccddeeff",
          .Version = "abc1234",
          .OS = "linux",
          .Arch = "amd64",
          .RuntimeVersion = "gcc 12",
          .PluginConfigured = true};
}

// Captures the structured log, with debug records on.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset_for_tests();
    logging::install_structured_handler();
    // The callback holds a pointer to this fixture, so TearDown has to take it out again before
    // the fixture is destroyed. It appends under the lock because a line may be written from
    // another thread.
    logging::set_output([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    ::unsetenv(sshtunnel::kTelemetryURLEnv);
    logging::set_output(nullptr);
    logging::reset_for_tests();
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::mutex mu_;
  std::string log_;
};

TEST(TelemetryEvent, EncodesKeysInOrder) {
  auto e = fixedEvent();
  // The quotes inside the value check that strings are escaped and not just pasted between quotes.
  e.RuntimeVersion = "gcc \"12\"";
  EXPECT_EQ(sshtunnel::encodeSelfHostedStartupEvent(e),
            R"({"event_id":"selfhosted.00112233445566778899aabbccddeeff","version":"abc1234","os":"linux",)"
            R"("arch":"amd64","runtime_version":"gcc \"12\"","plugin_configured":true})");
}

// A command counts as configured as soon as it holds something other than white space, and the
// Unicode spaces are treated like the ASCII ones. Surrounding blanks do not matter: "  p  " is
// configured.
TEST(TelemetryEvent, NewEventFields) {
  const struct {
    const char* command;
    bool configured;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"\t\r\n\v\f ", false},
      {"\xC2\xA0\xE3\x80\x80", false},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"/usr/bin/plugin --serve", true},
      {"  p  ", true},
      {"\xFF", true},  // not UTF-8, so not white space
  };
  // The set drops duplicates, so its final size equals the number of rows only if no two events
  // shared an id.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    auto e = sshtunnel::newSelfHostedStartupEvent(c.command);
    EXPECT_EQ(e.PluginConfigured, c.configured) << logging::quote(c.command);
    EXPECT_TRUE(isEventID(e.EventID)) << e.EventID;
    ids.insert(e.EventID);
    EXPECT_EQ(e.Version, sshtunnel::telemetryVersion());
    EXPECT_FALSE(e.Version.empty());
    EXPECT_EQ(e.OS, "linux");
    EXPECT_FALSE(e.RuntimeVersion.empty());
#if defined(__x86_64__)
    EXPECT_EQ(e.Arch, "amd64");
#endif
  }
  EXPECT_EQ(ids.size(), std::size(cases)) << "every event has a new id";
}

// Works for either kind of build: with the variable unset the result follows the compiled-in host,
// and with it set the override comes back unchanged, plain http and port included.
TEST_F(TelemetryTest, CollectorURLOverride) {
  ::unsetenv(sshtunnel::kTelemetryURLEnv);
  const std::string built = sshtunnel::telemetryCollectorURL();
  if (sshtunnel::kTelemetryCollectorHost.empty()) {
    EXPECT_EQ(built, "") << "a build without a collector host has no collector";
  } else {
    EXPECT_EQ(built, "https://" + std::string(sshtunnel::kTelemetryCollectorHost) + "/api/analytics/self-hosted-start");
  }
  ::setenv(sshtunnel::kTelemetryURLEnv, "http://127.0.0.1:1/x", 1);
  EXPECT_EQ(sshtunnel::telemetryCollectorURL(), "http://127.0.0.1:1/x");
}

// The start-up call, as the server makes it, reaches the collector named by the override with the whole
// request; success logs nothing.
TEST_F(TelemetryTest, QueuedEventReachesCollector) {
  Collector collector({});
  ::setenv(sshtunnel::kTelemetryURLEnv, collector.url().c_str(), 1);
  sshtunnel::Settings s;
  s.telemetry = true;
  s.plugin_command = " \t ";
  asio::io_context io;
  // This only queues the task; nothing is sent until io.run() below drives it. The collector has
  // its own context and thread, so it can answer while this thread is busy in run().
  sshtunnel::queueSelfHostedStartupTelemetry(io.get_executor(), s);
  io.run();  // ends with the sending task

  auto reqs = collector.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method(), bhttp::verb::post);
  EXPECT_EQ(req.target(), "/api/analytics/self-hosted-start");
  EXPECT_EQ(req[bhttp::field::content_type], "application/json");
  EXPECT_EQ(req[bhttp::field::user_agent], "zelvio-self-hosted/" + sshtunnel::telemetryVersion());

  auto body = boost::json::parse(req.body()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // Boost.JSON objects keep insertion order when parsed, so comparing the lists checks the order
  // on the wire as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "version", "os", "arch", sshtunnel::kTelemetryRuntimeKey,
                                            "plugin_configured"}));
  EXPECT_TRUE(isEventID(body["event_id"].as_string())) << body["event_id"];
  EXPECT_EQ(body["version"].as_string(), sshtunnel::telemetryVersion());
  EXPECT_EQ(body["os"].as_string(), sshtunnel::telemetryOS());
  EXPECT_EQ(body["arch"].as_string(), sshtunnel::telemetryArch());
  EXPECT_EQ(body[sshtunnel::kTelemetryRuntimeKey].as_string(), sshtunnel::telemetryRuntimeVersion());
  EXPECT_EQ(body["plugin_configured"].as_bool(), false) << "white space only is no plugin";
  // Debug records are captured too, so an empty log means that not even a debug line was written.
  EXPECT_EQ(log(), "");
}

TEST_F(TelemetryTest, OptOutSendsAndLogsNothing) {
  Collector collector({});
  ::setenv(sshtunnel::kTelemetryURLEnv, collector.url().c_str(), 1);
  sshtunnel::Settings s;
  s.telemetry = false;
  s.plugin_command = "plugin";
  asio::io_context io;
  sshtunnel::queueSelfHostedStartupTelemetry(io.get_executor(), s);
  // run() returns the number of handlers it executed. Zero shows that opting out stops the call
  // before it queues anything, which is stronger than finding no request at the collector.
  EXPECT_EQ(io.run(), 0u) << "no task was started";
  EXPECT_TRUE(collector.requests().empty());
  EXPECT_EQ(log(), "");
}

// Every failure ends in the one debug line with the error; a 202 in nothing. The limits here are short
// versions of the 2 seconds, through the same task.
TEST_F(TelemetryTest, FailuresAreOneDebugLine) {
  // A port that was just free: nothing listens there.
  std::string closedURL;
  {
    asio::io_context io;
    auto ln = sshtunnel::listen(io, "127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    // The address is read while the listener is open. Leaving the block closes it, so a later
    // connection to that port is refused.
    closedURL = "http://" + (*ln)->Addr() + "/api/analytics/self-hosted-start";
  }
  const struct {
    const char* name;
    Collector::Options collector;
    std::string url;  // empty: the collector's
    std::string error;  // empty: no log line
  } cases[] = {
      {"accepted", {}, "", ""},
      {"accepted with a long body", answering(bhttp::status::accepted, std::string(1 << 20, 'x')), "", ""},
      {"200", answering(bhttp::status::ok), "", "startup telemetry returned 200 OK"},
      {"500", answering(bhttp::status::internal_server_error), "", "startup telemetry returned 500 Internal Server Error"},
      {"never answers", silent(), "", "deadline exceeded"},
      {"connection refused", {}, closedURL, "Connection refused"},
      {"bad URL", {}, "ftp://127.0.0.1/x", "unsupported protocol scheme"},
      {"not a URL", {}, "127.0.0.1 x", "invalid URL"},
      {"user information", {}, "http://user@127.0.0.1/x", "user information is not supported"},
      {"port out of range", {}, "http://127.0.0.1:65536/x", "invalid port"},
  };
  // Short enough to keep the silent row quick, yet long enough for the loopback exchanges,
  // including the 1 MiB body, to finish.
  constexpr auto kLimit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // All rows share one fixture, so a line left by the previous row would otherwise be counted
      // again in this one.
      std::lock_guard lock(mu_);
      log_.clear();
    }
    Collector collector(c.collector);
    asio::io_context io;
    const auto start = Clock::now();
    sshtunnel::startSelfHostedStartupTelemetry(io.get_executor(), sshtunnel::NewTelemetryHTTPClient(kLimit),
                                               c.url.empty() ? collector.url() : c.url, fixedEvent());
    io.run();
    // Allows 300 ms for the limit plus a second for scheduling delay on a busy machine, 1.3
    // seconds in all.
    EXPECT_LT(Clock::now() - start, kLimit + 1s) << "the limit holds";
    const std::string text = log();
    if (c.error.empty()) {
      EXPECT_EQ(text, "");
      // Exactly one request also rules out a repeated send after success.
      EXPECT_EQ(collector.requests().size(), 1u);
      continue;
    }
    EXPECT_NE(text.find("level=DEBUG msg=\"Self-hosted startup telemetry unavailable\" error="), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    // Counting newlines catches both a second record and an error text that spills over several
    // lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    if (std::string(c.name) == "never answers") {
      // A lower bound as well: the silent collector must use up the whole limit, so an early
      // failure with the same text would not pass.
      EXPECT_GE(Clock::now() - start, kLimit);
    }
  }
}

// The task's deadline and the client's own limit both bound the exchange: the earlier one decides.
TEST_F(TelemetryTest, EarlierLimitDecides) {
  // One collector serves both rows, since neither expects an answer and the requests are not
  // counted.
  Collector collector(silent());
  const struct {
    const char* name;
    // Each row pairs 200 ms with 60 s, in opposite order. If one of the two limits were ignored,
    // the row that relies on it would run far beyond the 2 second bound below.
    std::chrono::milliseconds deadline, clientTimeout;
  } cases[] = {
      {"deadline first", 200ms, 60s},
      {"client first", 60s, 200ms},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const auto start = Clock::now();
    // The future receives the coroutine's result while io.run() executes on this same thread, so
    // get() may be called only after run() returns; before that it would block for good.
    auto f = asio::co_spawn(io,
                            sshtunnel::sendSelfHostedStartupTelemetry(start + c.deadline,
                                                                      sshtunnel::NewTelemetryHTTPClient(c.clientTimeout),
                                                                      collector.url(), fixedEvent()),
                            asio::use_future);
    io.run();
    auto r = f.get();
    ASSERT_FALSE(r.has_value()) << c.name;
    // The message is the same whichever limit expired, so callers cannot tell the two apart by the
    // text.
    EXPECT_EQ(r.error().message(), "Post \"" + collector.url() + "\": deadline exceeded") << c.name;
    EXPECT_GE(Clock::now() - start, 200ms) << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
  }
}

// https collectors are verified against the trust store: a self-signed collector is refused by the real
// client and accepted by one that trusts its certificate.
TEST_F(TelemetryTest, VerifiesCollectorCertificate) {
  // The process id keeps test processes running at the same time from overwriting each other's key
  // and certificate.
  const auto dir = std::filesystem::temp_directory_path() / ("telemetry-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl is needed to make the test certificate";

  Collector collector(overTLS(cert, key));
  auto trusting = sshtunnel::NewTelemetryHTTPClient(2s);
  // Adds the self-signed certificate as a trust anchor. This has to happen before the client is
  // used in the table below.
  trusting.TLS->load_verify_file(cert);
  const struct {
    const char* name;
    sshtunnel::TelemetryHTTPClient client;
    bool ok;
  } cases[] = {
      {"system store", sshtunnel::NewTelemetryHTTPClient(2s), false},
      {"trusts the collector", trusting, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto f = asio::co_spawn(
        io, sshtunnel::sendSelfHostedStartupTelemetry(Clock::now() + 2s, c.client, collector.url(), fixedEvent()),
        asio::use_future);
    io.run();
    auto r = f.get();
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "sent" : r.error().message());
    if (!c.ok && !r) {
      EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << c.name;
    }
  }
  // The handler runs only after a completed TLS handshake, so the client that rejected the
  // certificate leaves no recorded request.
  EXPECT_EQ(collector.requests().size(), 1u) << "only the trusting client got as far as a request";
  std::filesystem::remove_all(dir);
}

}  // namespace
