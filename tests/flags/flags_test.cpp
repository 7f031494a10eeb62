#include "flags/flags.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Values {
  std::string name;
  bool verbose = false;
  std::int64_t port = 0;
  std::chrono::nanoseconds timeout{};
};

flags::FlagSet make(Values& v) {
  flags::FlagSet fs("prog");
  fs.String("name", &v.name, "def", "the name");
  fs.Bool("verbose", &v.verbose, true, "talk more");
  fs.Int64("port", &v.port, 22, "the port");
  fs.Duration("timeout", &v.timeout, 10min, "how long");
  return fs;
}

TEST(FlagSet, ParsesEveryForm) {
  const struct {
    std::vector<std::string> args;
    std::string name;
    bool verbose;
    std::int64_t port;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "def", true, 22, 10min, {}},
      {{"-name", "x"}, "x", true, 22, 10min, {}},
      {{"--name=y"}, "y", true, 22, 10min, {}},
      {{"-name="}, "", true, 22, 10min, {}},
      {{"-verbose=false", "-port", "0x10"}, "def", false, 16, 10min, {}},
      {{"-verbose", "-port=-5"}, "def", true, -5, 10min, {}},
      {{"-timeout", "1.5s", "rest", "-port", "1"}, "def", true, 22, 1500ms, {"rest", "-port", "1"}},
      {{"-port", "1", "--", "-name"}, "def", true, 1, 10min, {"-name"}},
      {{"-name", "-verbose"}, "-verbose", true, 22, 10min, {}},
      {{"-"}, "def", true, 22, 10min, {"-"}},
  };
  for (const auto& c : cases) {
    Values v;
    auto fs = make(v);
    auto r = fs.Parse(c.args);
    ASSERT_EQ(r.outcome, flags::FlagSet::Outcome::kOk) << r.error;
    EXPECT_EQ(v.name, c.name);
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.timeout, c.timeout);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSet, ReportsBadInputAndHelp) {
  const struct {
    std::vector<std::string> args;
    flags::FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-nope"}, flags::FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, flags::FlagSet::Outcome::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, flags::FlagSet::Outcome::kError, "flag needs an argument: -port"},
      {{"-timeout", "5"}, flags::FlagSet::Outcome::kError, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-verbose=maybe"}, flags::FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---name"}, flags::FlagSet::Outcome::kError, "bad flag syntax: ---name"},
      {{"-h"}, flags::FlagSet::Outcome::kHelp, ""},
      {{"--help"}, flags::FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Values v;
    auto fs = make(v);
    auto r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(FlagSet, UsageListsFlagsInOrderWithDefaults) {
  Values v;
  auto fs = make(v);
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -name string\n    \tthe name (default \"def\")\n"
            "  -port int\n    \tthe port (default 22)\n"
            "  -timeout duration\n    \thow long (default 10m0s)\n"
            "  -verbose\n    \ttalk more (default true)\n");
}

}  // namespace
