/*
 * Tests the profiling pages under /debug/pprof and the helpers behind them: the seconds parser,
 * command line redaction, address symbolization and the CPU profile itself. The page tests run a
 * newly made monitoring handler as a coroutine on a local io_context and read its response from a
 * future, with no socket involved. The profiler is state of the whole process, so the last test
 * must see it stopped before it takes a real profile.
 */
#include "sshtunnel/metrics/pprof.h"

#include "base/random_string.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gperftools/profiler.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace metrics = sshtunnel::metrics;
using sshtunnel::http::Response;

// Queues the request and returns: nothing runs until the caller runs or polls io. The request,
// info and handler are locals of the coroutine, so they live as long as it is suspended and go
// away with it when io is destroyed.
std::future<Response> spawnRequest(asio::io_context& io, const std::string& target,
                                   bhttp::verb method = bhttp::verb::get) {
  return asio::co_spawn(
      io,
      [target, method]() -> asio::awaitable<Response> {
        sshtunnel::http::Request req(method, target, 11);
        sshtunnel::http::RequestInfo info;
        auto handler = metrics::NewMonitoringHandler();
        co_return co_await handler(req, info);
      },
      asio::use_future);
}

// run() returns once the coroutine has finished, so the future is ready by then; get() rethrows an
// exception that left the handler.
Response get(const std::string& target, bhttp::verb method = bhttp::verb::get) {
  asio::io_context io;
  auto f = spawnRequest(io, target, method);
  io.run();
  return f.get();
}

// A missing or empty value falls back to 30, the first of several seconds values wins, and values
// are percent-decoded, so %33 reads as 3. The accepted range is 1 to 3600 whole seconds; signs,
// fractions and suffixes are refused.
TEST(Pprof, ProfileSeconds) {
  const struct {
    const char* query;
    long seconds;  // 0: refused
  } cases[] = {
      {"", 30},
      {"seconds=", 30},
      {"debug=1", 30},
      {"seconds=5", 5},
      {"x=1&seconds=7&seconds=9", 7},
      {"seconds=%33", 3},
      {"seconds=1", 1},
      {"seconds=3600", 3600},
      {"seconds=0", 0},
      {"seconds=-1", 0},
      {"seconds=3601", 0},
      {"seconds=abc", 0},
      {"seconds=1.5", 0},
      {"seconds=5s", 0},
      {"seconds=+5", 0},
      {"seconds=99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    auto got = metrics::parseProfileSeconds(c.query);
    if (c.seconds == 0) {
      ASSERT_FALSE(got.has_value()) << c.query;
      EXPECT_EQ(got.error().message(), metrics::kErrProfileSeconds) << c.query;
    } else {
      ASSERT_TRUE(got.has_value()) << c.query;
      EXPECT_EQ(got->count(), c.seconds) << c.query;
    }
  }
}

// The value may follow as the next word or after the first '=', with one or two dashes before the
// name. The name must match whole, so -admin_tokens is left alone, and a bare -- ends the options,
// so what follows it is kept. A flag in last place has no value to hide.
TEST(Pprof, CmdlineHidesTheAdminTokenAndThePluginCommand) {
  using sshtunnel::metrics::redactCmdline;
  // Joins the words with a NUL between them and none at the end. The separator depends on out
  // being non-empty, so the first word must not be empty.
  auto args = [](std::initializer_list<std::string_view> words) {
    std::string out;
    for (auto w : words) {
      if (!out.empty()) out += '\0';
      out += w;
    }
    return out;
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {args({"sshtunnel", "-admin_token", "s3cret", "-x"}), args({"sshtunnel", "-admin_token", "[REDACTED]", "-x"})},
      {args({"sshtunnel", "--admin_token", "s3cret"}), args({"sshtunnel", "--admin_token", "[REDACTED]"})},
      {args({"sshtunnel", "-admin_token=s3cret"}), args({"sshtunnel", "-admin_token=[REDACTED]"})},
      {args({"sshtunnel", "--admin_token=", "next"}), args({"sshtunnel", "--admin_token=[REDACTED]", "next"})},
      {args({"sshtunnel", "-admin_token"}), args({"sshtunnel", "-admin_token"})},
      {args({"sshtunnel", "-admin_tokens", "x", "-admin_listen_addr", ":9"}),
       args({"sshtunnel", "-admin_tokens", "x", "-admin_listen_addr", ":9"})},
      {args({"sshtunnel", "--", "-admin_token", "arg"}), args({"sshtunnel", "--", "-admin_token", "arg"})},
      {args({"/usr/bin/sshtunnel", "-plugin-command", "API_KEY=s3cret /opt/plugin", "-admin_token=t"}),
       args({"/usr/bin/sshtunnel", "-plugin-command", "[REDACTED]", "-admin_token=[REDACTED]"})},
      {args({"sshtunnel", "--plugin-command=API_KEY=s3cret plugin"}), args({"sshtunnel", "--plugin-command=[REDACTED]"})},
  };
  for (const auto& c : cases) EXPECT_EQ(redactCmdline(c.in), c.want) << c.in;
}

// The profile rows are all refused, by their seconds value or their method, so none of them keeps
// get() waiting for the length of a profile.
TEST(Pprof, Pages) {
  const struct {
    const char* target;
    bhttp::verb method;
    bhttp::status status;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", bhttp::verb::get, bhttp::status::ok, "href=\"profile?seconds=30\""},
      {"/debug/pprof/", bhttp::verb::get, bhttp::status::ok, "href=\"symbol\""},
      {"/debug/pprof/", bhttp::verb::get, bhttp::status::ok, "href=\"cmdline\""},
      {"/debug/pprof/cmdline", bhttp::verb::get, bhttp::status::ok, "sshtunnel_tests"},
      {"/debug/pprof/maps", bhttp::verb::get, bhttp::status::ok, "sshtunnel_tests"},
      {"/debug/pprof/symbol", bhttp::verb::get, bhttp::status::ok, "num_symbols: 1\n"},
      {"/debug/pprof/trace", bhttp::verb::get, bhttp::status::not_implemented, metrics::kMsgNoTraces},
      {"/debug/pprof/heap", bhttp::verb::get, bhttp::status::not_found, metrics::kMsgUnknownProfile},
      {"/debug/pprof/profile?seconds=abc", bhttp::verb::get, bhttp::status::bad_request, metrics::kErrProfileSeconds},
      {"/debug/pprof/profile?seconds=0", bhttp::verb::head, bhttp::status::bad_request, metrics::kErrProfileSeconds},
      {"/debug/pprof/profile", bhttp::verb::post, bhttp::status::method_not_allowed, ""},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, c.method);
    EXPECT_EQ(res.result(), c.status) << c.target;
    // An empty contains matches any body, since find("") gives 0; the POST row therefore checks
    // the status alone.
    EXPECT_NE(res.body().find(c.contains), std::string::npos) << c.target << ": " << res.body();
  }
  auto moved = get("/debug/pprof");
  EXPECT_EQ(moved.result(), bhttp::status::moved_permanently);
  EXPECT_EQ(moved[bhttp::field::location], "/debug/pprof/");
}

TEST(Pprof, Symbols) {
  const auto own = reinterpret_cast<std::uintptr_t>(&sshtunnel::util::RandomString);
  const auto lib = reinterpret_cast<std::uintptr_t>(&::getppid);
  // Room for 0x, 16 hex digits and the closing NUL: 19 bytes for a 64-bit address.
  char ownHex[32], libHex[32];
  std::snprintf(ownHex, sizeof ownHex, "0x%jx", static_cast<std::uintmax_t>(own));
  std::snprintf(libHex, sizeof libHex, "0x%jx", static_cast<std::uintmax_t>(lib));

  // An address inside the function (as a sampled return address is) names it too.
  const std::string text = metrics::symbolizeAddresses(std::string(ownHex) + "+zz+0+" + std::to_string(own + 1) + "+" + libHex);
  ASSERT_TRUE(text.starts_with("num_symbols: 1\n")) << text;
  EXPECT_NE(text.find(std::string(ownHex) + " _ZN9sshtunnel4util12RandomString"), std::string::npos) << text;
  // The inner search finds the end of the first address's line, so this match must come from a
  // later line.
  EXPECT_NE(text.find(" _ZN9sshtunnel4util12RandomString", text.find('\n', text.find(ownHex))), std::string::npos)
      << "the decimal address inside the function: " << text;
  EXPECT_NE(text.find(std::string(libHex) + " "), std::string::npos) << "a shared library's export: " << text;
  EXPECT_NE(text.find("getppid"), std::string::npos) << text;
  // Five words go in; zz and 0 give no line, which leaves the header and three symbols: four
  // newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "garbage words are skipped: " << text;

  auto res = get(std::string("/debug/pprof/symbol?") + ownHex);
  EXPECT_NE(res.body().find("RandomString"), std::string::npos) << res.body();
}

// The profiler serves one profile at a time; the claim ends with the request, also when the request is
// dropped while it waits (its coroutine destroyed with the server's context).
TEST(Pprof, OneProfileAtATime) {
  {
    // io is scoped to this block so that leaving the block destroys it, and with it the first
    // request, still suspended on its 3600 second timer.
    asio::io_context io;
    auto first = spawnRequest(io, "/debug/pprof/profile?seconds=3600");
    io.poll();  // the first request now waits on its timer
    auto second = spawnRequest(io, "/debug/pprof/profile?seconds=1");
    io.poll();
    // Checked before get(), which would block for good if the second request were waiting as well.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto refused = second.get();
    EXPECT_EQ(refused.result(), bhttp::status::conflict);
    EXPECT_EQ(refused.body(), std::string(metrics::kMsgCouldNotProfile) + metrics::kErrProfilerBusy + "\n");
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    EXPECT_TRUE(state.enabled);
  }
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled) << "dropping the waiting request stopped the profiler";

  // Free again: a short profile comes back whole, in the profiler's own format (native words: header
  // count 0, 3 header words, version 0).
  asio::io_context io;
  auto profile = spawnRequest(io, "/debug/pprof/profile?seconds=1");
  io.run();
  auto res = profile.get();
  ASSERT_EQ(res.result(), bhttp::status::ok) << res.body();
  EXPECT_EQ(res[bhttp::field::content_type], "application/octet-stream");
  EXPECT_EQ(res[bhttp::field::content_disposition], "attachment; filename=\"profile\"");
  ASSERT_GE(res.body().size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[3];
  // The body is a char buffer with no promised alignment for native words, so the header is copied
  // out instead of read through a cast pointer.
  std::memcpy(header, res.body().data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_NE(res.body().find("sshtunnel_tests"), std::string::npos) << "the memory map closes the profile";
}

}  // namespace
