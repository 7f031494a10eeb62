/*
 * Checks how SSH handshakes are admitted: by client address, by address prefix, by a pool of slots
 * and by a queue for that pool. The fixture turns environment variables into limits and builds a
 * new HandshakeAdmission from them. A test then starts Acquire coroutines, which advance only
 * while it runs or polls io_, and pairs each granted one with a Release.
 */
#include "sshtunnel/admission/handshake_slots.h"

#include "sshtunnel/config/runtime_limits.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ClientAddress, NormaliseAndPrefix) {
  const struct {
    const char* in;
    const char* ip;
    const char* prefix;
  } cases[] = {
      {"198.51.100.77", "198.51.100.77", "198.51.100.0/24"},
      {"::ffff:198.51.100.77", "198.51.100.77", "198.51.100.0/24"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", "2001:db8::1"},
      {"2001:db8::2", "2001:db8::2", "2001:db8::2"},
      {"not-an-ip", "not-an-ip", "not-an-ip"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sshtunnel::normalizeClientIP(c.in), c.ip) << c.in;
    EXPECT_EQ(sshtunnel::clientPrefix(sshtunnel::normalizeClientIP(c.in)), c.prefix) << c.in;
  }
}

// Runs the handshake admission on a private io_context with the given environment.
class HandshakeSlotsTest : public ::testing::Test {
 protected:
  // Clears all five variables before setting the given ones, so no value leaks in from an earlier
  // test. The environment has to be complete before configureRuntimeLimits, and replacing pools_
  // discards its counts, so no Acquire may still be pending.
  void Configure(std::vector<std::pair<const char*, const char*>> env) {
    for (auto v : {"MAX_SSH_HANDSHAKES_PER_IP", "MAX_SSH_HANDSHAKES_PER_PREFIX", "SSH_HANDSHAKE_SLOTS",
                   "SSH_HANDSHAKE_QUEUE_SLOTS", "SSH_HANDSHAKE_QUEUE_TIMEOUT"})
      ::unsetenv(v);
    for (auto [k, v] : env) ::setenv(k, v, 1);
    sshtunnel::configureRuntimeLimits();
    const auto& limits = sshtunnel::runtimeLimits();
    pools_ = std::make_unique<sshtunnel::HandshakeAdmission>(limits.sshHandshakeSlots, limits.sshHandshakeQueueSlots);
  }
  void TearDown() override { Configure({}); }

  std::future<bool> Acquire(const std::string& addr) {
    return asio::co_spawn(io_, pools_->Acquire(addr), asio::use_future);
  }
  // Gives back both things a granted Acquire holds, the shared slot and the address count; a
  // refused one must not be released.
  void Release(const std::string& addr) {
    pools_->slots().Release();
    pools_->ReleaseAddress(addr);
  }
  bool AcquireNow(const std::string& addr) {
    auto f = Acquire(addr);
    // A run that ends for lack of work leaves the context stopped; without restart the next run
    // would return at once and f.get() would block forever.
    io_.restart();
    io_.run();
    return f.get();
  }

  std::unique_ptr<sshtunnel::HandshakeAdmission> pools_;
  asio::io_context io_;
};

TEST_F(HandshakeSlotsTest, PerAddressAndPrefixLimits) {
  Configure({});
  EXPECT_TRUE(AcquireNow("198.51.100.1"));
  EXPECT_TRUE(AcquireNow("::ffff:198.51.100.1"));
  EXPECT_FALSE(AcquireNow("198.51.100.1")) << "third from one address (mapped form counts as the same)";
  for (int i = 2; i <= 11; ++i) EXPECT_TRUE(AcquireNow("198.51.100." + std::to_string(i))) << i;
  EXPECT_FALSE(AcquireNow("198.51.100.50")) << "thirteenth from one /24";
  EXPECT_TRUE(AcquireNow("2001:db8::1"));
  EXPECT_TRUE(AcquireNow("2001:db8::2")) << "IPv6 prefixes are single addresses";

  for (int i = 0; i < 2; ++i) {
    Release("198.51.100.1");
  }
  for (int i = 2; i <= 11; ++i) {
    Release("198.51.100." + std::to_string(i));
  }
  for (auto a : {"2001:db8::1", "2001:db8::2"}) {
    Release(a);
  }
  EXPECT_EQ(pools_->AddressEntries(), 0u);
  EXPECT_EQ(pools_->slots().in_use(), 0);
}

TEST_F(HandshakeSlotsTest, WaitsForAFreedSlotThenTimesOut) {
  Configure({{"SSH_HANDSHAKE_SLOTS", "1"}, {"SSH_HANDSHAKE_QUEUE_TIMEOUT", "200ms"}});
  EXPECT_TRUE(AcquireNow("10.0.0.1"));
  // The second waits; releasing the first hands the slot over.
  auto waiting = Acquire("10.0.1.1");
  // The release comes at 20 ms, well inside the 200 ms queue timeout, and from within io_.run().
  asio::steady_timer t(io_, 20ms);
  t.async_wait([this](auto) {
    Release("10.0.0.1");
  });
  io_.restart();
  io_.run();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(pools_->queue().in_use(), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AcquireNow("10.0.2.1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(pools_->AddressEntries(), 2u) << "only the holder's address and prefix remain";
  Release("10.0.1.1");
}

TEST_F(HandshakeSlotsTest, ZeroQueueTakesFreeSlotsOnly) {
  Configure({{"SSH_HANDSHAKE_SLOTS", "1"}, {"SSH_HANDSHAKE_QUEUE_SLOTS", "0"}});
  EXPECT_TRUE(AcquireNow("10.0.0.1"));
  EXPECT_FALSE(AcquireNow("10.0.1.1"));
  Release("10.0.0.1");
  EXPECT_EQ(pools_->AddressEntries(), 0u);
}

TEST_F(HandshakeSlotsTest, FullQueueRefusesAtOnce) {
  Configure({{"SSH_HANDSHAKE_SLOTS", "1"}, {"SSH_HANDSHAKE_QUEUE_SLOTS", "1"}, {"SSH_HANDSHAKE_QUEUE_TIMEOUT", "5s"}});
  EXPECT_TRUE(AcquireNow("10.0.0.1"));
  auto waiting = Acquire("10.0.1.1");  // takes the only queue place
  io_.restart();
  // poll runs what is ready without waiting, so the waiter stays queued. Its pending work keeps
  // the context from stopping, which is why the next poll needs no restart.
  io_.poll();
  EXPECT_EQ(pools_->queue().in_use(), 1);
  auto refused = Acquire("10.0.2.1");
  io_.poll();
  EXPECT_EQ(refused.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  Release("10.0.0.1");
  io_.run();
  EXPECT_TRUE(waiting.get());
  Release("10.0.1.1");
}

}  // namespace
