// The forward policy in process: which kind a request goes to, what it refuses, and that the identity's
// reservation lasts exactly as long as the forward. The kinds are replaced by recorders in the test's own
// forward state.
#include "log/colour.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using sshtunnel::ForwardResult;
using sshtunnel::ssh2::PortForward;

struct Writer final : sshtunnel::SessionWriter {
  std::string out;
  base::Result<std::size_t> Write(std::string_view text) override {
    out += text;
    return text.size();
  }
};

// What a request came to: the kind that took it (with the address it saw), or the policy's own refusal.
struct Outcome {
  std::string kind;  // "http", "tcp", "alias", or "" when refused by the policy
  std::string addr;
  std::vector<bool> replies;
  std::string written;
  ForwardResult result;      // what the policy returned
  std::optional<async::Completion> ended;  // fires the kind's own completion: the forward ends
  std::shared_ptr<PortForward> pf;
};

class ForwardPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSettings_ = sshtunnel::mutable_settings_for_startup();
    sshtunnel::mutable_settings_for_startup().tcp_port_lower_bound = 1024;
    // Each kind answers yes and runs until its completion fires.
    state_.handlers.http = [this](sshtunnel::ForwardState&, std::shared_ptr<PortForward> pf,
                                  std::shared_ptr<sshtunnel::SessionWriter>,
                                  std::vector<std::string>) { return take("http", pf); };
    state_.handlers.tcp = [this](sshtunnel::ForwardState&, std::shared_ptr<PortForward> pf,
                                 std::shared_ptr<sshtunnel::SessionWriter>) { return take("tcp", pf); };
    state_.handlers.alias = [this](sshtunnel::ForwardState&, std::shared_ptr<PortForward> pf,
                                   std::shared_ptr<sshtunnel::SessionWriter>) { return take("alias", pf); };
  }

  void TearDown() override {
    for (auto& done : allDone_) done.fire();  // every forward ends, giving its reservation back
    sshtunnel::mutable_settings_for_startup() = savedSettings_;
  }

  asio::awaitable<ForwardResult> take(std::string kind, std::shared_ptr<PortForward> pf) {
    taken_ = std::move(kind);
    (void)pf->Reply(true);
    async::Completion done;
    lastDone_ = done;
    allDone_.push_back(done);
    co_return done;
  }

  Outcome request(const std::string& addr, std::uint32_t port, std::int64_t maxTunnels = 0,
                  const std::string& identity = "standalone:SHA256:alice") {
    sshtunnel::standaloneAuthSession session;
    session.Identity.ID = identity;
    session.MaxTunnels = maxTunnels;
    auto conn = sshtunnel::newConnectionContext(session);
    connections_.push_back(conn);
    Outcome out;
    auto replies = std::make_shared<std::vector<bool>>();
    auto pf = sshtunnel::ssh2::NewPortForward(
        conn,
        [replies](bool ok, std::string_view) -> base::Result<void> {
          replies->push_back(ok);
          return {};
        },
        addr, port, nullptr);
    auto writer = std::make_shared<Writer>();
    taken_.clear();
    lastDone_.reset();
    asio::io_context io;
    auto done = asio::co_spawn(io, sshtunnel::handlePortForward(state_, pf, writer, {}), asio::use_future);
    io.run();
    out.result = done.get();
    out.kind = taken_;
    out.ended = lastDone_;
    out.addr = pf->Addr;
    out.replies = *replies;
    out.written = writer->out;
    out.pf = pf;
    return out;
  }

  ~ForwardPolicyTest() override {
    for (auto& ctx : connections_) ctx->cancel();
  }

  sshtunnel::TunnelState tunnels_;
  sshtunnel::ForwardState state_{tunnels_};

 private:
  sshtunnel::Settings savedSettings_;
  std::string taken_;
  std::optional<async::Completion> lastDone_;
  std::vector<async::Completion> allDone_;
  std::vector<std::shared_ptr<async::Context>> connections_;
};

TEST_F(ForwardPolicyTest, EachRequestGoesToItsKind) {
  const struct {
    const char* addr;
    std::uint32_t port;
    const char* kind;
    const char* seenAddr;  // the address the kind sees
  } cases[] = {
      {"", 80, "http", "localhost"},
      {"localhost", 80, "http", "localhost"},
      {"myname.example.com", 80, "http", "myname.example.com"},
      {"*", 8080, "tcp", "localhost"},
      {"0.0.0.0", 8080, "tcp", "localhost"},
      {"::", 8080, "tcp", "localhost"},
      {"localhost", 0, "tcp", "localhost"},
      {"localhost", 1024, "tcp", "localhost"},
      {"myalias", 22, "alias", "myalias"},
      {"myalias", 0, "alias", "myalias"},
      {"myalias", 8080, "alias", "myalias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + ":" + std::to_string(c.port));
    // PortForward lower-cases the address it was asked for; the policy maps the "all addresses" forms.
    const Outcome out = request(c.addr, c.port);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.addr, c.seenAddr);
    EXPECT_EQ(out.replies, std::vector<bool>{true});
    EXPECT_TRUE(out.result.has_value());
  }
}

// Public ports under the lower bound are refused with the hint towards an alias; the same port as an alias
// is fine.
TEST_F(ForwardPolicyTest, LowPublicPortsAreRefusedWithTheAliasHint) {
  for (const char* addr : {"localhost", "", "*"}) {
    SCOPED_TRACE(addr);
    const Outcome out = request(addr, 22);
    EXPECT_EQ(out.kind, "");
    EXPECT_EQ(out.replies, std::vector<bool>{false});
    EXPECT_FALSE(out.result.has_value());
    EXPECT_EQ(out.written, logging::colour_line(logging::Red,
                                                "Public forwarding of ports lower than 1024 is disallowed. Choose a "
                                                "higher port, or specify a private alias, e.g. myalias:22:localhost:22.\r\n"));
  }
  EXPECT_EQ(tunnels_.limiter.count("standalone:SHA256:alice"), 0) << "the refused requests reserved nothing";
}

// An identity's limit counts live forwards: the next one is refused until one of them ends.
TEST_F(ForwardPolicyTest, TheIdentityLimitHoldsUntilAForwardEnds) {
  const std::string bob = "standalone:SHA256:bob";
  Outcome first = request("", 80, 2, bob);
  Outcome second = request("myalias", 2222, 2, bob);
  ASSERT_TRUE(first.result && second.result);
  EXPECT_EQ(tunnels_.limiter.count(bob), 2);

  const Outcome third = request("localhost", 8080, 2, bob);
  EXPECT_EQ(third.kind, "");
  EXPECT_EQ(third.replies, std::vector<bool>{false});
  EXPECT_EQ(third.written,
            logging::colour_line(logging::Red, "Tunnel capacity reached (2). Close an existing tunnel or ask the "
                                               "instance administrator to review your limit.\r\n"));
  EXPECT_EQ(request("localhost", 8080, 2, "standalone:SHA256:carol").kind, "tcp") << "other identities are not affected";

  EXPECT_FALSE(first.result->fired());
  first.ended->fire();
  EXPECT_TRUE(first.result->fired()) << "the policy's completion follows the kind's";
  EXPECT_EQ(tunnels_.limiter.count(bob), 1) << "an ended forward gives its place back";
  EXPECT_EQ(request("localhost", 8080, 2, bob).kind, "tcp");
}

// With nodes sharing a store, an identity with a limit also takes a place counted over every node, after
// its local one: what the store answers decides, a refusal gives the local place back, and a granted place
// is given back when the forward ends. Identities without a limit never ask.
TEST_F(ForwardPolicyTest, TheSharedLimitDecidesAfterTheLocalOne) {
  using Status = sshtunnel::SharedReservation::Status;
  const std::string capacity = logging::colour_line(
      logging::Red, "Tunnel capacity reached (3). Close an existing tunnel or ask the instance administrator to "
                    "review your limit.\r\n");
  const struct {
    const char* name;
    std::int64_t limit;
    Status answer;
    int asked;            // times the store was asked
    const char* kind;     // "" when refused
    std::string written;  // what the user reads
  } cases[] = {
      {"granted", 3, Status::reserved, 1, "tcp", ""},
      {"full on the other nodes", 3, Status::full, 1, "", capacity},
      {"store out of reach", 3, Status::storeUnavailable, 1, "",
       logging::colour_line(logging::Red, std::string(sshtunnel::kStoreUnavailableText))},
      {"no limit, no question", 0, Status::full, 0, "tcp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0, released = 0;
    tunnels_.sharedLimit = [&](std::string identity, std::int64_t limit) -> asio::awaitable<sshtunnel::SharedReservation> {
      ++asked;
      EXPECT_EQ(identity, "standalone:SHA256:dave");
      EXPECT_EQ(limit, 3);
      sshtunnel::SharedReservation place{c.answer, {}};
      if (c.answer == Status::reserved) place.release = [&released] { ++released; };
      co_return place;
    };
    Outcome out = request("localhost", 8080, c.limit, "standalone:SHA256:dave");
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.replies, std::vector<bool>{*c.kind != 0});
    EXPECT_EQ(out.written, c.written);
    if (out.ended) {
      EXPECT_EQ(released, 0);
      out.ended->fire();
      EXPECT_EQ(released, c.asked) << "the shared place is given back with the forward";
    }
    EXPECT_EQ(tunnels_.limiter.count("standalone:SHA256:dave"), 0) << "the local place is never kept";
  }
  tunnels_.sharedLimit = nullptr;
}

// A request that takes over a name its identity holds on another connection replaces that forward instead
// of adding one: at the identity's limit or the server's cap it is let through only when it takes over.
TEST_F(ForwardPolicyTest, ATakeoverIsLetThroughTheLimitsItWouldOtherwiseHit) {
  const std::string erin = "standalone:SHA256:erin";
  const std::string capText = logging::colour_line(logging::Red, "Port forwarding limit reached");
  const std::string limitText = logging::colour_line(
      logging::Red, "Tunnel capacity reached (1). Close an existing tunnel or ask the instance administrator to "
                    "review your limit.\r\n");
  const struct {
    const char* name;
    bool takeover;        // TUNNEL_TAKEOVER
    bool serverCap;       // the server-wide cap is the one live forward
    const char* asked;    // the alias the second connection asks for
    const char* kind;     // "" when refused
    std::string written;
  } cases[] = {
      {"identity limit, takeover on, same alias", true, false, "shared", "alias", ""},
      {"identity limit, takeover off", false, false, "shared", "", limitText},
      {"identity limit, takeover on, another alias", true, false, "other", "", limitText},
      {"server cap, takeover on, same alias", true, true, "shared", "alias", ""},
      {"server cap, takeover off", false, true, "shared", "", capText},
  };
  const auto openTCP = sshtunnel::metrics::collectedCounts().activeTCPTunnels.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sshtunnel::mutable_settings_for_startup().tunnel_takeover = c.takeover;
    if (c.serverCap) {
      ::setenv("MAX_PORT_FORWARDINGS", std::to_string(openTCP + 1).c_str(), 1);
      sshtunnel::configureRuntimeLimits();
    }
    // The first connection holds the alias, counted against the identity's limit of one.
    Outcome first = request("shared", 2222, 1, erin);
    ASSERT_EQ(first.kind, "alias");
    ASSERT_TRUE(state_.aliases->Claim("shared:2222", first.pf));

    Outcome second = request(c.asked, 2222, 1, erin);
    EXPECT_EQ(second.kind, c.kind);
    EXPECT_EQ(second.written, c.written);

    state_.aliases->DeleteIf("shared:2222", first.pf.get());
    first.ended->fire();
    if (second.ended) second.ended->fire();
    EXPECT_EQ(tunnels_.limiter.count(erin), 0);
    if (c.serverCap) {
      ::unsetenv("MAX_PORT_FORWARDINGS");
      sshtunnel::configureRuntimeLimits();
    }
  }
}

}  // namespace
