/*
 * Checks the wrapping of text in terminal colour sequences and the NO_COLOR variable that turns it
 * off. The switch is one setting for the whole process, read from the environment when
 * force_colour_from_env is called, so the fixture puts it back after each test.
 */
#include "log/colour.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace logging {
namespace {

class ColourTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("NO_COLOR");
    set_colour_enabled(true);
  }
};

TEST_F(ColourTest, WrapsTextInSgrSequences) {
  set_colour_enabled(true);
  // The reset comes after the line ending, so the whole line, CR LF included, lies inside the
  // coloured span.
  EXPECT_EQ(colour_line(Red, "Refused\r\n"), "\x1b[31mRefused\r\n\x1b[0m");
  EXPECT_EQ(colour_line(Green, "Forwarding HTTP traffic from https://x\r\n"),
            "\x1b[32mForwarding HTTP traffic from https://x\r\n\x1b[0m");
  EXPECT_EQ(colour_line(1, ""), "\x1b[1m\x1b[0m");
}

TEST_F(ColourTest, NoColorTurnsItOffOnlyWhenNotEmpty) {
  struct Case {
    // No value stands for an unset variable, which is kept apart from one set to the empty string.
    std::optional<std::string> no_color;
    bool want_colour;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"1", false},
      {"false", false},  // any non-empty value counts
  };
  for (const auto& c : cases) {
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    // The environment has to be read again here, as the switch otherwise keeps the state of the
    // previous row.
    force_colour_from_env();
    const std::string label = c.no_color ? "NO_COLOR=\"" + *c.no_color + "\"" : "NO_COLOR unset";
    EXPECT_EQ(colour_enabled(), c.want_colour) << label;
    EXPECT_EQ(colour_line(Red, "x"), c.want_colour ? "\x1b[31mx\x1b[0m" : "x") << label;
  }
}

}  // namespace
}  // namespace logging
