/*
 * Drives a small flag set through command lines and a fake environment, then checks the variables
 * it was bound to. A value is settled in a fixed order: the command line first, then the
 * environment if a lookup function is passed to Parse, then the registered default. Parse reports
 * its outcome, an error text and the arguments it left over, so the tests compare these along with
 * the bound values.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;

// Targets for the flags. The initial values differ from the defaults that make() registers, so a
// default that was not applied shows up in the comparison.
struct Values {
  std::string name;
  bool verbose = false;
  std::int64_t port = 0;
  std::chrono::nanoseconds timeout{};
};

// The set writes through these pointers when Parse runs, so v must outlive the returned FlagSet.
flags::FlagSet make(Values& v) {
  flags::FlagSet fs("prog");
  fs.String("name", &v.name, "def", "the name");
  fs.Bool("verbose", &v.verbose, true, "talk more");
  fs.Int64("port", &v.port, 22, "the port");
  fs.Duration("timeout", &v.timeout, 10min, "how long");
  return fs;
}

TEST(FlagSet, ParsesEveryForm) {
  // Parsing stops at the first argument that is not a flag: after "rest", the words "-port" and
  // "1" are left over and port stays 22. A "--" also stops it but is itself dropped, while a lone
  // "-" is kept as an ordinary argument. A string flag takes the next word even if it starts with
  // a dash, so "-name -verbose" sets name to "-verbose". A boolean is switched off with the "="
  // form.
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
  // Errors quote the offending text and the flag. "-timeout 5" fails because a duration needs a
  // unit, and "-port" fails because no word follows it. Help has its own outcome and leaves the
  // error empty.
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

TEST(FlagSet, TakesFlagsTheCommandLineLeavesOutFromTheEnvironment) {
  // In the fourth row just HYPHEN_NAME takes effect: names are matched in upper case with
  // underscores, so "name" and "HYPHEN-NAME" are passed over.
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string name;
    bool verbose;
    std::int64_t port;
    std::chrono::nanoseconds timeout;
    std::string hyphen;
    std::string error;
  } cases[] = {
      {{{"NAME", "x"}, {"VERBOSE", "false"}, {"PORT", "0x10"}, {"TIMEOUT", "1s"}}, {}, "x", false, 16, 1s, "", ""},
      {{{"NAME", "x"}, {"PORT", "80"}}, {"-name", "y", "-port=81"}, "y", true, 81, 10min, "", ""},
      // A service manager's file writes "NAME=" for a setting switched off; other kinds keep their default.
      {{{"NAME", ""}, {"VERBOSE", ""}, {"PORT", ""}, {"TIMEOUT", ""}}, {}, "", true, 22, 10min, "", ""},
      {{{"name", "lower"}, {"HYPHEN_NAME", "x"}, {"HYPHEN-NAME", "y"}}, {}, "def", true, 22, 10min, "x", ""},
      {{{"PORT", "http"}}, {}, "def", true, 22, 10min, "",
       "invalid value \"http\" for environment variable PORT (-port): parse error"},
      {{{"VERBOSE", "yes"}}, {}, "def", true, 22, 10min, "",
       "invalid value \"yes\" for environment variable VERBOSE (-verbose): parse error"},
      // The command line wins, so a bad variable under a named flag is never read.
      {{{"TIMEOUT", "soon"}}, {"-timeout", "2s"}, "def", true, 22, 2s, "", ""},
  };
  for (const auto& c : cases) {
    Values v;
    auto fs = make(v);
    std::string hyphen;
    fs.String("hyphen-name", &hyphen, "", "a name with a hyphen");
    // A null pointer means the variable is unset, while a pointer to an empty string means it is
    // set but empty; the third row depends on that difference. The pointers refer to strings in
    // the table, which outlives the call.
    auto r = fs.Parse(c.args, [&](const std::string& var) -> const char* {
      auto it = c.env.find(var);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    const std::string label = c.env.empty() ? "" : c.env.begin()->first;
    EXPECT_EQ(r.error, c.error) << label;
    // After an error the bound values are not compared, so those columns in the failing rows are
    // fillers.
    if (!c.error.empty()) continue;
    EXPECT_EQ(v.name, c.name) << label;
    EXPECT_EQ(v.verbose, c.verbose) << label;
    EXPECT_EQ(v.port, c.port) << label;
    EXPECT_EQ(v.timeout, c.timeout) << label;
    EXPECT_EQ(hyphen, c.hyphen) << label;
  }
  EXPECT_EQ(flags::FlagSet::EnvName("auth-mode"), "AUTH_MODE");
  EXPECT_EQ(flags::FlagSet::EnvName("ssh_listen_addr"), "SSH_LISTEN_ADDR");
}

TEST(FlagSet, UsageListsFlagsInOrderWithDefaults) {
  Values v;
  auto fs = make(v);
  // The order is alphabetical, not that of registration: verbose is registered second but listed
  // last. A boolean shows no type word, a string default is quoted, and 10min is printed as 10m0s.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -name string\n    \tthe name (default \"def\")\n"
            "  -port int\n    \tthe port (default 22)\n"
            "  -timeout duration\n    \thow long (default 10m0s)\n"
            "  -verbose\n    \ttalk more (default true)\n");
}

}  // namespace
