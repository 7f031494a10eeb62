/*
 * Pins down the exact text the logger writes, with and without the structured handler, and the
 * helpers for quoting, durations and levels. Logger settings belong to the process, so the
 * fixtures reset them around each test and install a fixed clock and time zone. One fixture
 * collects lines through an output callback; the other redirects standard error to a file, to
 * observe how debug lines are held back and flushed. Expected lines can therefore be compared in
 * full, time included.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace logging {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2026-12-15T12:47:54.123456Z: the sub-millisecond part must be truncated, not rounded.
std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 15} + 12h + 47min + 54s + 123456us;
}

// tzset makes the C library take up the changed TZ at once.
void setTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    setTimeZone("UTC");
    set_clock(&fixedTime);
    // The callback appends without a lock of its own, so the test with several threads relies on
    // the logger making these calls one at a time.
    set_output([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The callback captures this, so it must be removed before the fixture is destroyed.
    set_output(nullptr);
    set_clock(nullptr);
    reset_for_tests();
    setTimeZone("UTC");
  }

  // Everything written since the last call.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, StructuredLineHasTimeLevelMessageAndFieldsInOrder) {
  install_structured_handler();
  // The fields mix integers and durations, and a zero is still written. They come out in the order
  // given here, not sorted by key.
  info("Configured tunnel limits", {{"maxPortForwardings", std::int64_t{0}},
                                    {"sshStartInterval", 1s},
                                    {"sshStartBurst", std::int64_t{8}},
                                    {"sshNoActiveUseTimeout", 2min},
                                    {"maxSSHHandshakesPerIP", std::int64_t{2}}});
  EXPECT_EQ(take(), std::vector<std::string>{
                        "time=2026-12-15T12:47:54.123Z level=INFO msg=\"Configured tunnel limits\" "
                        "maxPortForwardings=0 sshStartInterval=1s sshStartBurst=8 sshNoActiveUseTimeout=2m0s "
                        "maxSSHHandshakesPerIP=2\n"});
}

TEST_F(LoggerTest, TimeCarriesTheLocalZoneOffset) {
  install_structured_handler();
  // POSIX zone strings count westwards, so the sign is reversed in the output: XST-2 is two hours
  // ahead and gives +02:00. For XST+5:30 the time 12:47 becomes 07:17 with the offset -05:30.
  struct Case {
    const char* tz;
    const char* want_time;
  };
  const std::vector<Case> cases = {
      {"UTC", "2026-12-15T12:47:54.123Z"},
      {"XST-2", "2026-12-15T14:47:54.123+02:00"},
      {"XST+5:30", "2026-12-15T07:17:54.123-05:30"},
  };
  for (const auto& c : cases) {
    // The zone changes after the handler was installed, so the offset has to be worked out for
    // each record.
    setTimeZone(c.tz);
    warn("x");
    const auto got = take();
    ASSERT_EQ(got.size(), 1u) << c.tz;
    EXPECT_EQ(got[0], std::string("time=") + c.want_time + " level=WARN msg=x\n") << c.tz;
  }
}

TEST_F(LoggerTest, ValuesAreFormattedAndQuotedLikeTextHandler) {
  install_structured_handler();
  struct Case {
    Value value;
    std::string want;
  };
  // Quotes appear for an empty value, a space, an equals sign, a double quote, a control
  // character, an invalid UTF-8 byte or a no-break space. A backslash alone does not call for
  // them, so back\slash stays bare; nor do colons and brackets. Floating-point numbers use the
  // shortest form: 123456.0 is written plainly but 1e6 becomes 1e+06, and 0.0001 stays decimal
  // while 0.00001 becomes 1e-05.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "\"bad\\xff\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"[2001:db8::1]:22", "[2001:db8::1]:22"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {true, "true"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.0, "0"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {250ms, "250ms"},
      {base::Error::wrap("load private key", base::Error("no such file")), "\"load private key: no such file\""},
  };
  for (const auto& c : cases) {
    debug("m", {{"k", c.value}});
    const auto got = take();
    ASSERT_EQ(got.size(), 1u);
    // Checking the fixed prefix first leaves the formatted value as the remainder, which must end
    // in exactly one newline.
    const std::string prefix = "time=2026-12-15T12:47:54.123Z level=DEBUG msg=m k=";
    ASSERT_EQ(got[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(got[0].substr(prefix.size()), c.want + "\n") << "value " << c.want;
  }
}

TEST_F(LoggerTest, MessageIsQuotedOnlyWhenNeeded) {
  install_structured_handler();
  error("");
  error("Oops");
  error("key=value");
  // The outer parentheses keep the macro from splitting the list at its commas, which braces alone
  // would not prevent.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "time=2026-12-15T12:47:54.123Z level=ERROR msg=\"\"\n",
                        "time=2026-12-15T12:47:54.123Z level=ERROR msg=Oops\n",
                        "time=2026-12-15T12:47:54.123Z level=ERROR msg=\"key=value\"\n",
                    }));
}

TEST(QuoteTest, EscapesLikeGoPercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"verbose", "\"verbose\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\xC3\xA9\xE2\x9C\x93", "\"\xC3\xA9\xE2\x9C\x93\""},  // printable UTF-8 stays
      {"\xC2\x85", "\"\\u0085\""},                        // C1 control
      {"\xE2\x80\xA8", "\"\\u2028\""},                    // line separator
      {"\xEF\xBB\xBF", "\"\\ufeff\""},                    // byte-order mark
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},            // private use, supplementary plane
      {"\xC0\xAF", "\"\\xc0\\xaf\""},                     // overlong encoding
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},            // surrogate
      {"\xE2\x9C", "\"\\xe2\\x9c\""},                     // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input " << quote(c.in);
}

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Below one second a single unit with a fraction is used, so 1500ns is 1.5 microseconds. From a
  // minute upwards the smaller units are written even when zero: 1h gives 1h0m0s and 90500ms gives
  // 1m30.5s. The minimum is a special case, since its magnitude is one more than the largest int64
  // and it cannot simply be negated.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1001ns, "1.001\xC2\xB5s"},
      {250ms, "250ms"},
      {1'234'567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {2min, "2m0s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {2h + 30min, "2h30m0s"},
      {-2s, "-2s"},
      {-1500ns, "-1.5\xC2\xB5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count() << "ns";
}

TEST(LevelTest, ParsesNamesWithOffsets) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // Names are matched without regard to case and stand for -4, 0, 4 and 8; an offset is added to
  // them, so WARN+2 is 4 + 2 = 6. A sign must be followed by digits and nothing else, which rules
  // out "WARN+", "WARN+-1" and "WARN+1x". An offset without a name is refused as well.
  const std::vector<Case> cases = {
      {"debug", -4}, {"INFO", 0},       {"Warn", 4},         {"error", 8},         {"WARN+2", 6},
      {"info-1", -1}, {"ERROR+10", 18}, {"debug-0", -4},     {"verbose", std::nullopt},
      {"", std::nullopt}, {"WARN+", std::nullopt},  {"WARN+-1", std::nullopt}, {"WARN+1x", std::nullopt},
      {"+2", std::nullopt}, {" info", std::nullopt}, {"INFO 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(LevelTest, NamesCarryTheOffsetFromTheNameBelow) {
  struct Case {
    int level;
    const char* want;
  };
  // The name used is the highest one not above the level: -1 lies between -4 and 0 and is written
  // DEBUG+3. Nothing lies below DEBUG, so -5 is counted down from it as DEBUG-1.
  const std::vector<Case> cases = {
      {-4, "DEBUG"}, {-5, "DEBUG-1"}, {-1, "DEBUG+3"}, {0, "INFO"}, {2, "INFO+2"},
      {4, "WARN"},   {6, "WARN+2"},   {8, "ERROR"},    {9, "ERROR+1"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_name(c.level), c.want) << c.level;
}

TEST_F(LoggerTest, RecordsBelowTheLevelAreDropped) {
  install_structured_handler();
  // The threshold itself passes, so the warn record is kept while debug, info and the plain line
  // are dropped.
  set_level(static_cast<int>(Level::Warn));
  debug("d");
  info("i");
  println("plain lines are info records too");
  warn("w");
  error("e");
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "time=2026-12-15T12:47:54.123Z level=WARN msg=w\n",
                        "time=2026-12-15T12:47:54.123Z level=ERROR msg=e\n",
                    }));
  EXPECT_FALSE(enabled(static_cast<int>(Level::Info)));
  EXPECT_TRUE(enabled(static_cast<int>(Level::Warn)));
}

TEST_F(LoggerTest, PlainLinesBecomeInfoRecordsUnderTheStructuredHandler) {
  install_structured_handler();
  // The trailing newline must not end up in the message, where it would force an escape; the
  // record supplies its own.
  println("HTTP serving [::]:80\n");
  logf("SSH serving %s on %d", "0.0.0.0", 22);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "time=2026-12-15T12:47:54.123Z level=INFO msg=\"HTTP serving [::]:80\"\n",
                        "time=2026-12-15T12:47:54.123Z level=INFO msg=\"SSH serving 0.0.0.0 on 22\"\n",
                    }));
}

TEST_F(LoggerTest, WithoutTheHandlerRecordsGoThroughThePlainLogger) {
  set_level(static_cast<int>(Level::Error));  // only the structured handler consults the level
  // Debug records are dropped in plain mode whatever the level, as the info record below passes
  // although the level is Error.
  debug("Dropped");
  info("Configured tunnel limits", {{"maxPortForwardings", 0}, {"sshBannerTimeout", 2s}, {"who", "a b"}});
  println("HTTP serving :80");
  // The plain form has whole seconds, no zone and no level on println lines. The message is not
  // quoted in spite of its spaces, but field values are.
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "2026/12/15 12:47:54 INFO Configured tunnel limits maxPortForwardings=0 "
                        "sshBannerTimeout=2s who=\"a b\"\n",
                        "2026/12/15 12:47:54 HTTP serving :80\n",
                    }));
}

TEST_F(LoggerTest, DiscardSilencesEverythingWithoutTheHandler) {
  // Without the handler, records travel through the plain logger, so discarding its output
  // silences even errors.
  set_plain_discard(true);
  info("Configured tunnel limits");
  error("Fatal");
  println("HTTP serving :80");
  EXPECT_TRUE(take().empty());
}

TEST_F(LoggerTest, DiscardSilencesOnlyPlainLinesUnderTheHandler) {
  install_structured_handler();
  // With the handler installed, info() no longer depends on the plain logger, whereas println
  // still obeys its discard setting.
  set_plain_discard(true);
  println("HTTP serving :80");
  info("kept");
  EXPECT_EQ(take(), std::vector<std::string>{"time=2026-12-15T12:47:54.123Z level=INFO msg=kept\n"});
}

TEST_F(LoggerTest, ConcurrentRecordsAreWholeLines) {
  install_structured_handler();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("Tick", {{"thread", t}, {"i", i}});
    });
  }
  // Joining comes first because take() reads lines_ without a lock. Four threads with 200 records
  // each make the 800 lines expected below.
  for (auto& th : threads) th.join();
  const auto got = take();
  ASSERT_EQ(got.size(), 800u);
  for (const auto& line : got) {
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
    // The first newline must be the last character, so neither a torn line nor two records in one
    // call would pass.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

// Standard error goes to a file here, so that what the process itself writes can be read back.
class StandardErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    setTimeZone("UTC");
    set_clock(&fixedTime);
    // With no callback set, lines go to the process's standard error, which is what this fixture
    // captures.
    set_output(nullptr);
    install_structured_handler();
    // Anything already buffered belongs to the old destination and has to leave before the
    // descriptor is swapped.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error so that TearDown can restore it.
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  void TearDown() override {
    // Gathered debug lines must be written while standard error still points at the file, or they
    // would appear on the real one.
    flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
    set_clock(nullptr);
    reset_for_tests();
  }
  // Returns everything in the file so far and can be called repeatedly between log calls.
  std::string written() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      // pread takes its own position. The duplicated descriptors share one file offset, so an
      // ordinary read would move the place where the logger writes next.
      const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Debug lines are gathered, yet a line of any other level comes out at once and after them, and the
// gathered ones come out by themselves shortly.
TEST_F(StandardErrorTest, DebugLinesAreGatheredAndKeepTheirPlaceBeforeOthers) {
  debug("first");
  debug("second");
  info("third");
  // No flush is called before this check, so the info line itself must have pushed out the two
  // debug lines ahead of it.
  EXPECT_EQ(written(),
            "time=2026-12-15T12:47:54.123Z level=DEBUG msg=first\n"
            "time=2026-12-15T12:47:54.123Z level=DEBUG msg=second\n"
            "time=2026-12-15T12:47:54.123Z level=INFO msg=third\n");
  debug("fourth");
  // Nothing else is logged after "fourth", so it can arrive only through the logger's own delayed
  // flush. The loop polls every 10ms for about two seconds at most and ends as soon as the line
  // appears.
  for (int i = 0; i < 200 && written().find("fourth") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(written().find("level=DEBUG msg=fourth\n"), std::string::npos);
}

}  // namespace
}  // namespace logging
