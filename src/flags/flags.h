// Command-line flags in the single-dash style: -name value, -name=value, --name=value; boolean flags bare
// (true) or -name=false. Parsing stops at the first non-flag argument or after "--". A flag the command line
// does not name may come from the environment variable of its name (see EnvName).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  void Int64(std::string name, std::int64_t* target, std::int64_t def, std::string help);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;               // set for kError, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;   // arguments after the flags
  };
  // Looks up an environment variable; null when it is not set.
  using Environment = std::function<const char*(const std::string& name)>;

  // Targets hold their defaults from registration; parsing overwrites those named on the command line, then,
  // when env is given, those named by a set variable. A service manager's environment file leaves variables
  // empty rather than unset, so an empty variable sets a text flag to "" (a feature switched off, as "-name="
  // does) and leaves a flag of any other kind at its default.
  ParseResult Parse(const std::vector<std::string>& args, const Environment& env = {});

  // The environment variable that stands for a flag: its name in upper case with '-' as '_'
  // (-ssh_listen_addr: SSH_LISTEN_ADDR, -auth-mode: AUTH_MODE).
  static std::string EnvName(std::string_view flag);

  // "Usage of <program>:" and every flag in name order with its type, help text and non-zero default.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;
  struct Flag {
    Target target;
    std::string help;
    std::string default_text;  // empty when the default is the type's zero value
  };
  // Stores a value parsed from text; returns false when it does not parse.
  static bool Set(const Flag& flag, std::string_view value);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace flags
