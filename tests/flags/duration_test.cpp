/*
 * Feeds parse_duration tables of texts and compares the exact nanosecond count or the exact error
 * message. The accepted table covers signs, fractions, joined units and both ends of the 64-bit
 * range; the refused one covers missing or unknown units and overflow.
 */
#include "flags/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  // Units add up: 1h2m3s is 3723 seconds and 4ms5us6ns fills the nine digits below, giving
  // 3'723'004'005'006. The micro sign is accepted as U+00B5 and as U+03BC, besides plain us.
  const struct {
    const char* text;
    std::int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"5s", 5'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"250ms", 250'000'000},
      {"2m30s", 150'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000},
      {"3us", 3'000},
      {"100ns", 100},
      {"-1.5h", -5'400'000'000'000},
      {"0.000000001s", 1},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = flags::parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.nanos) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedTextWithAClearError) {
  // The last two rows overflow: one is a single step above the int64 maximum, and 3000000h is
  // 1.08e19 ns against a maximum of about 9.22e18. In "1s " the trailing space counts as part of
  // the unit.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto d = flags::parse_duration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.error) << c.text;
  }
}

}  // namespace
