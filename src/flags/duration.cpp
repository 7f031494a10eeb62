/*
 * Sums number-and-unit pairs into a count of nanoseconds. The text is consumed from the front;
 * each round reads whole digits, an optional fraction and a unit, then adds their product to an
 * unsigned total. The sign is taken off first and applied last, because the negative range reaches
 * one further than the positive.
 */
#include "flags/duration.h"

#include "log/logger.h"

#include <cstdint>
#include <limits>

namespace flags {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

base::Error invalid(std::string_view original) {
  return base::Error("time: invalid duration " + logging::quote(original));
}

}  // namespace

base::Result<std::chrono::nanoseconds> parse_duration(std::string_view original) {
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accepted with a sign too, but "00" goes on to the missing-unit error.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(original);

  // Accumulate in unsigned 64-bit and check the signed range at the end, so "-9223372036854775808ns"
  // (the most negative duration) still parses.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(original);

    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool leading = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Keeps the next multiplication within 64 bits; the exact limit is checked after the digit
      // is added.
      if (whole > (kMax - 1) / 10 + 1) return invalid(original);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMax) return invalid(original);
      leading = true;
    }
    s.remove_prefix(i);

    // For "1.25h", frac is 25 and scale 100, so 25 * (3.6e12 / 100) = 9e11 ns, 15 minutes, is
    // added to the hour.
    std::uint64_t frac = 0;
    double scale = 1;
    bool trailing = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        trailing = true;
        if (overflow) continue;
        if (frac > (kMax - 1) / 10) {
          overflow = true;  // further digits are below the precision that matters
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      s.remove_prefix(j);
    }
    // ".5s" and "5.s" pass; ".s" has no digit and fails.
    if (!leading && !trailing) return invalid(original);

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return base::Error("time: missing unit in duration " + logging::quote(original));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    // Whole unit text is compared, so "m" cannot match "ms" and table order does not matter.
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_text) unit = &candidate;
    }
    if (unit == nullptr) {
      return base::Error("time: unknown unit " + logging::quote(unit_text) + " in duration " +
                         logging::quote(original));
    }

    if (whole > kMax / unit->nanos) return invalid(original);
    std::uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (value > kMax) return invalid(original);
    }
    total += value;
    if (total > kMax) return invalid(original);
  }
  // Subtracting 1 first keeps 2^63 in range: INT64_MAX is negated, then lowered to INT64_MIN. For
  // "-0s" the wrapped total - 1 casts to -1, and the result is 0.
  if (negative) return std::chrono::nanoseconds(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid(original);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace flags
