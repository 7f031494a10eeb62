/*
 * Fills caller-owned variables from command-line arguments and, for flags not named there, from
 * the environment. Registration writes the default through the target pointer at once and files
 * the flag under its name; Parse looks names up there and hands the text to Set, which picks the
 * parser from the pointer's type. Register before parsing, and keep the targets alive for as long
 * as Parse may run. A failed Parse does not undo values it has already stored.
 */
#include "flags/flags.h"

#include "flags/duration.h"
#include "log/logger.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <set>

namespace flags {
namespace {

// Exact spellings only, so "yes" or "tRUE" is a parse error.
std::optional<bool> parse_bool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// Integers as C-like literals: optional sign, decimal, 0x hex, 0o / leading-0 octal, 0b binary, with
// single underscores between digits only when a base prefix is given.
std::optional<std::int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. "0x1F" is 31 and "010" is 8; "08" fails later because from_chars
  // stops at the 8.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  std::string digits;
  // Starting as true rejects an underscore before the first digit: "0x_1" fails while "0x1_0" is
  // 16.
  bool last_underscore = true;
  for (char c : s) {
    if (c == '_') {
      if (base == 10 || last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    digits.push_back(c);
    last_underscore = false;
  }
  if (digits.empty() || (last_underscore && !s.empty() && s.back() == '_')) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The end check rejects trailing text such as "12x", and an unsigned target rejects a second
  // sign.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return std::nullopt;
    // 2^63 has no positive int64 to negate, so it is mapped to INT64_MIN directly.
    return magnitude == kLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // An empty default_text makes Usage leave the default out. Registering a name again replaces its
  // entry.
  flags_[std::move(name)] = Flag{target, std::move(help), def.empty() ? "" : logging::quote(def)};
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(help), def ? "true" : ""};
}

void FlagSet::Int64(std::string name, std::int64_t* target, std::int64_t def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(help), def ? std::to_string(def) : ""};
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                       std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{target, std::move(help), def.count() ? logging::format_duration(def) : ""};
}

// Leaves the target unchanged when the text does not parse. The last branch takes durations, so a
// new Target type needs a branch before it.
bool FlagSet::Set(const Flag& flag, std::string_view value) {
  return std::visit(
      [&](auto* target) -> bool {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *target = std::string(value);
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = parse_bool(value);
          if (v) *target = *v;
          return v.has_value();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto v = parse_int(value);
          if (v) *target = *v;
          return v.has_value();
        } else {
          auto v = parse_duration(value);
          if (v) *target = *v;
          return v.has_value();
        }
      },
      flag.target);
}

std::string FlagSet::EnvName(std::string_view flag) {
  std::string out(flag);
  for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args, const Environment& env) {
  ParseResult result;
  // Views of the map's own keys, which stay put while no flag is removed.
  std::set<std::string_view> named;
  std::size_t i = 0;
  // Returns a copy with rest still empty, since rest is filled only after the argument loop.
  auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or an empty argument is not a flag and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));

    // Tells "-name=" (empty value) from "-name" (no value yet).
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(std::string(name));
    // Registered flags are looked up first, so a program can define its own -h.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = it->second;
    named.insert(it->first);
    if (std::holds_alternative<bool*>(flag.target)) {
      // A boolean never takes the next argument: "-v false" sets v to true and stops at "false",
      // which becomes rest[0].
      if (!value) value = "true";
      if (!Set(flag, *value)) {
        return fail("invalid boolean value " + logging::quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like, so "-n -5" works.
      value = args[++i];
    }
    if (!Set(flag, *value)) {
      return fail("invalid value " + logging::quote(*value) + " for flag -" + std::string(name) + ": parse error");
    }
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!env) return result;
  for (const auto& [name, flag] : flags_) {
    if (named.contains(name)) continue;
    const std::string var = EnvName(name);
    const char* value = env(var);
    if (value == nullptr) continue;
    // An empty string would otherwise fail to parse as a boolean, number or duration and end Parse
    // with an error.
    if (*value == '\0' && !std::holds_alternative<std::string*>(flag.target)) continue;
    if (!Set(flag, value)) {
      return fail("invalid value " + logging::quote(value) + " for environment variable " + var + " (-" + name +
                  "): parse error");
    }
  }
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) out += " string";
          else if constexpr (std::is_same_v<T, std::int64_t>) out += " int";
          else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) out += " duration";
        },
        flag.target);
    out += "\n    \t";
    for (char c : flag.help) {
      out.push_back(c);
      // Keeps later lines of a multi-line help text aligned with the first.
      if (c == '\n') out += "    \t";
    }
    if (!flag.default_text.empty()) out += " (default " + flag.default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace flags
