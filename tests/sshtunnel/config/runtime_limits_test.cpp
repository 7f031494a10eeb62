#include "sshtunnel/config/runtime_limits.h"

#include "log/logger.h"
#include "sshtunnel/admission/handshake_slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Captures log lines and clears the runtime-limit variables around each test.
class RuntimeLimitsTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {
      "MAX_PORT_FORWARDINGS",        "MAX_SSH_HANDSHAKES_PER_IP", "MAX_SSH_HANDSHAKES_PER_PREFIX",
      "SSH_START_INTERVAL",          "SSH_START_BURST",           "SSH_HANDSHAKE_QUEUE_TIMEOUT",
      "SSH_BANNER_TIMEOUT",          "SSH_HANDSHAKE_TIMEOUT",     "SSH_NO_ACTIVE_USE_TIMEOUT",
      "SSH_HANDSHAKE_SLOTS",         "SSH_HANDSHAKE_QUEUE_SLOTS",
  };
  void SetUp() override {
    for (auto v : kVars) ::unsetenv(v);
    logging::reset_for_tests();
    logging::install_structured_handler();
    logging::set_output([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    for (auto v : kVars) ::unsetenv(v);
    logging::reset_for_tests();
    logging::set_output(nullptr);
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }
  std::vector<std::string> lines_;
};

TEST_F(RuntimeLimitsTest, ParseInt64Setting) {
  const struct {
    const char* value;  // nullptr: unset
    std::int64_t want;
    const char* warning;  // substring of the logged record, or nullptr for none
  } cases[] = {
      {nullptr, 7, nullptr},
      {"", 7, nullptr},
      {"   ", 7, nullptr},
      {" 5 ", 5, nullptr},
      {"-3", -3, nullptr},
      {"+4", 4, nullptr},
      {"1x", 7, R"(msg="Invalid integer setting" name=X value=1x err="strconv.ParseInt: parsing \"1x\": invalid syntax")"},
      {"0x10", 7, "invalid syntax"},
      {"9223372036854775808", 7, "value out of range"},
      {"-9223372036854775808", INT64_MIN, nullptr},
  };
  for (const auto& c : cases) {
    lines_.clear();
    if (c.value) ::setenv("X", c.value, 1); else ::unsetenv("X");
    EXPECT_EQ(sshtunnel::parseInt64Setting("X", 7), c.want) << (c.value ? c.value : "unset");
    if (c.warning) {
      EXPECT_NE(all().find(c.warning), std::string::npos) << all();
      EXPECT_NE(all().find("level=WARN"), std::string::npos);
    } else {
      EXPECT_TRUE(lines_.empty()) << all();
    }
  }
  ::unsetenv("X");
}

TEST_F(RuntimeLimitsTest, ParseDurationSetting) {
  ::setenv("D", " 1.5s ", 1);
  EXPECT_EQ(sshtunnel::parseDurationSetting("D", 2s), 1500ms);
  ::setenv("D", "5", 1);
  EXPECT_EQ(sshtunnel::parseDurationSetting("D", 2s), 2s);
  EXPECT_NE(all().find(R"(msg="Invalid duration setting" name=D value=5 err="time: missing unit in duration \"5\"")"),
            std::string::npos)
      << all();
  ::unsetenv("D");
}

TEST_F(RuntimeLimitsTest, IntervalToRate) {
  EXPECT_TRUE(std::isinf(sshtunnel::intervalToRate(0s)));
  EXPECT_TRUE(std::isinf(sshtunnel::intervalToRate(-1s)));
  EXPECT_DOUBLE_EQ(sshtunnel::intervalToRate(500ms), 2.0);
  EXPECT_DOUBLE_EQ(sshtunnel::intervalToRate(1s), 1.0);
  EXPECT_DOUBLE_EQ(sshtunnel::intervalToRate(2500ms), 0.4);
}

TEST_F(RuntimeLimitsTest, ValidationReplacesOutOfRangeValues) {
  ::setenv("SSH_START_BURST", "0", 1);
  ::setenv("SSH_HANDSHAKE_SLOTS", "0", 1);
  ::setenv("SSH_HANDSHAKE_QUEUE_SLOTS", "0", 1);
  ::setenv("SSH_START_INTERVAL", "0", 1);
  sshtunnel::configureRuntimeLimits();
  const auto& l = sshtunnel::runtimeLimits();
  EXPECT_EQ(l.sshStartBurst, 8);
  EXPECT_EQ(l.sshHandshakeSlots, 96);
  EXPECT_EQ(l.sshHandshakeQueueSlots, 0);  // zero is a valid queue size
  EXPECT_TRUE(std::isinf(l.sshStartRate));
  // The program sizes the handshake pools from the validated values.
  sshtunnel::HandshakeAdmission pools(l.sshHandshakeSlots, l.sshHandshakeQueueSlots);
  EXPECT_EQ(pools.slots().capacity(), 96);
  EXPECT_EQ(pools.queue().capacity(), 0);
  const std::string text = all();
  EXPECT_NE(text.find(R"(msg="Invalid SSH_START_BURST effective value; using default" value=0 default=8)"), std::string::npos);
  EXPECT_NE(text.find(R"(msg="Invalid SSH_HANDSHAKE_SLOTS effective value; using default" value=0 default=96)"), std::string::npos);
  EXPECT_EQ(text.find("SSH_HANDSHAKE_QUEUE_SLOTS effective"), std::string::npos);
  EXPECT_NE(text.find("sshStartInterval=0s sshStartBurst=8 sshHandshakeSlots=96 sshHandshakeQueueSlots=0 "), std::string::npos)
      << text;

  lines_.clear();
  ::setenv("SSH_START_BURST", "abc", 1);
  ::setenv("SSH_HANDSHAKE_QUEUE_SLOTS", "-1", 1);
  sshtunnel::configureRuntimeLimits();
  EXPECT_EQ(sshtunnel::runtimeLimits().sshStartBurst, 8);
  EXPECT_EQ(sshtunnel::runtimeLimits().sshHandshakeQueueSlots, 48);
  EXPECT_EQ(all().find("SSH_START_BURST effective"), std::string::npos) << "an unparsable burst only warns once";
  EXPECT_NE(all().find(R"(msg="Invalid SSH_HANDSHAKE_QUEUE_SLOTS effective value; using default" value=-1 default=48)"),
            std::string::npos);
}

}  // namespace
