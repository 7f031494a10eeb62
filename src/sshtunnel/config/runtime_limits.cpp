/*
 * Gathers the server's limits from environment variables and settings() into one global that the
 * rest of the program reads by const reference. configureRuntimeLimits fills a local struct,
 * replaces values out of range, and then assigns it to g_limits. No lock guards that assignment,
 * so it has to happen before other threads call runtimeLimits(). Number and duration parsing come
 * as a variant that looks up the environment and one that takes text; both give the default for
 * empty or malformed input, and log a warning for the malformed.
 */
#include "sshtunnel/config/runtime_limits.h"

#include "flags/duration.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace sshtunnel {
namespace {

RuntimeLimits g_limits;

// The result points into `s` and is valid as long as that text is. Once a first non-space is found
// a last one exists too, so the second search needs no check.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// An unset variable and one holding just blanks both give an empty string, which the parsers take
// as not set.
std::string setting_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(trim_space(v)) : std::string();
}

// Base-10 signed 64-bit integer with an optional sign; errors read like a strconv failure.
base::Result<std::int64_t> parse_int64(std::string_view s) {
  const std::string prefix = "strconv.ParseInt: parsing " + logging::quote(s) + ": ";
  std::string_view digits = s;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no '+', and no '-' for an unsigned
  // type. A second sign, as in "+-5", therefore ends as invalid syntax.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Error(prefix + "invalid syntax");
  // Unsigned, so that 2^63, the magnitude of the smallest int64, can be held.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 10);
  // Comes before the range test: from_chars passes over all digits even on overflow, so twenty
  // nines reach the end and are reported as out of range, while "12x" stops at the x and is a
  // syntax error.
  if (ptr != digits.data() + digits.size()) return base::Error(prefix + "invalid syntax");
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || magnitude > kLimit || (!negative && magnitude == kLimit)) {
    return base::Error(prefix + "value out of range");
  }
  if (ec != std::errc()) return base::Error(prefix + "invalid syntax");
  // "-9223372036854775808" has a magnitude equal to kLimit. It is returned as a constant, because
  // negating it as an int64 would overflow; the same digits without the minus were refused above.
  if (negative) return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Gives out the global itself, so a reference taken before configureRuntimeLimits shows the new
// values afterwards.
const RuntimeLimits& runtimeLimits() { return g_limits; }

std::int64_t parseInt64Setting(const std::string& name, std::int64_t def) {
  return parseInt64Text(name, setting_text(name), def);
}

// Trims here as well, since text from a flag has not been through setting_text. Negative numbers
// and zero are valid results; checking the range is left to the caller.
std::int64_t parseInt64Text(const std::string& name, std::string_view text, std::int64_t def) {
  const std::string value(trim_space(text));
  if (value.empty()) return def;
  auto parsed = parse_int64(value);
  if (!parsed) {
    logging::warn("Invalid integer setting", {{"name", name}, {"value", value}, {"err", parsed.error()}});
    return def;
  }
  return *parsed;
}

std::chrono::nanoseconds parseDurationSetting(const std::string& name, std::chrono::nanoseconds def) {
  return parseDurationText(name, setting_text(name), def);
}

std::chrono::nanoseconds parseDurationText(const std::string& name, std::string_view text, std::chrono::nanoseconds def) {
  const std::string value(trim_space(text));
  if (value.empty()) return def;
  auto parsed = flags::parse_duration(value);
  if (!parsed) {
    logging::warn("Invalid duration setting", {{"name", name}, {"value", value}, {"err", parsed.error()}});
    return def;
  }
  return *parsed;
}

// Events per second for one event per interval: 250ms gives 1 / 0.25 = 4. Zero or a negative
// interval gives infinity, which also avoids a division by zero.
double intervalToRate(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return std::numeric_limits<double>::infinity();
  const auto whole = interval.count() / 1'000'000'000;
  const auto rest = interval.count() % 1'000'000'000;
  return 1.0 / (static_cast<double>(whole) + static_cast<double>(rest) / 1e9);
}

namespace {

// Three quarters of the open file limit: the rest stays for SSH connections, tunnel channels' listeners,
// backends and the server's own files, so a flood of visitors cannot take every descriptor.
std::int64_t defaultMaxHTTPConns() {
  rlimit lim{};
  // An unlimited or unreadable file limit gives 0, the value to which negative settings are also
  // brought.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  // Divides first, so the product cannot overflow and the result rounds down: 1024 gives 768, 1023
  // gives 255 * 3 = 765.
  return static_cast<std::int64_t>(lim.rlim_cur / 4 * 3);
}

}  // namespace

// Reads the environment and settings() at the time of the call, so the flags must have been parsed
// before.
void configureRuntimeLimits() {
  using namespace std::chrono_literals;
  RuntimeLimits l;
  l.maxPortForwardings = parseInt64Setting("MAX_PORT_FORWARDINGS", 0);
  l.maxSSHHandshakesPerIP = parseInt64Setting("MAX_SSH_HANDSHAKES_PER_IP", 2);
  l.maxSSHHandshakesPerPrefix = parseInt64Setting("MAX_SSH_HANDSHAKES_PER_PREFIX", 12);
  l.sshStartInterval = parseDurationSetting("SSH_START_INTERVAL", 1s);
  // Derived from the interval just read and has to follow it; the default of 1s gives a rate of 1.
  l.sshStartRate = intervalToRate(l.sshStartInterval);
  l.sshStartBurst = parseInt64Setting("SSH_START_BURST", 8);
  l.sshHandshakeQueueTimeout = parseDurationSetting("SSH_HANDSHAKE_QUEUE_TIMEOUT", 2s);
  l.sshBannerTimeout = parseDurationSetting("SSH_BANNER_TIMEOUT", 2s);
  l.sshHandshakeTimeout = parseDurationSetting("SSH_HANDSHAKE_TIMEOUT", 5s);
  l.sshNoActiveUseTimeout = parseDurationSetting("SSH_NO_ACTIVE_USE_TIMEOUT", 2min);
  l.sshHandshakeSlots = parseInt64Setting("SSH_HANDSHAKE_SLOTS", 96);
  l.sshHandshakeQueueSlots = parseInt64Setting("SSH_HANDSHAKE_QUEUE_SLOTS", 48);
  // Settings from the flag or the variable of its name.
  l.sshLoginGraceTime = parseDurationText("SSH_LOGIN_GRACE_TIME", settings().ssh_login_grace_time, 30s);
  // A negative number becomes 0 without a warning; the default is 16 << 20 = 16777216. The
  // explicit template argument is needed because the literal 0 is an int and std::max wants both
  // sides of one type.
  l.sshBufferBudget = std::max<std::int64_t>(parseInt64Text("SSH_BUFFER_BUDGET", settings().ssh_buffer_budget, 16 << 20), 0);
  l.httpReadTimeout = parseDurationText("HTTP_READ_TIMEOUT", settings().http_read_timeout, 60s);
  l.httpWriteTimeout = parseDurationText("HTTP_WRITE_TIMEOUT", settings().http_write_timeout, 120s);
  l.nameReservationTime = parseDurationText("NAME_RESERVATION_TIME", settings().name_reservation_time, 10min);
  l.httpMaxConnsPerIP = std::max<std::int64_t>(parseInt64Text("HTTP_MAX_CONNS_PER_IP", settings().http_max_conns_per_ip, 256), 0);
  // The default takes the open file limit as it stands now, so raising that limit later does not
  // change it.
  l.httpMaxConns = std::max<std::int64_t>(parseInt64Text("HTTP_MAX_CONNS", settings().http_max_conns, defaultMaxHTTPConns()), 0);
  l.httpHeaderBudget = std::max<std::int64_t>(parseInt64Text("HTTP_HEADER_BUDGET", settings().http_header_budget, 32 << 20), 0);
  l.httpBackendIdlePerTunnel = std::max<std::int64_t>(
      parseInt64Text("HTTP_BACKEND_IDLE_PER_TUNNEL", settings().http_backend_idle_per_tunnel, 10), 0);

  // The parser accepts any int64, so "0" or "-3" gets this far without a warning. The defaults in
  // these three checks repeat those passed to the parsers above and must be changed together with
  // them.
  if (l.sshStartBurst < 1) {
    logging::warn("Invalid SSH_START_BURST effective value; using default",
                  {{"value", l.sshStartBurst}, {"default", std::int64_t{8}}});
    l.sshStartBurst = 8;
  }
  if (l.sshHandshakeSlots < 1) {
    logging::warn("Invalid SSH_HANDSHAKE_SLOTS effective value; using default",
                  {{"value", l.sshHandshakeSlots}, {"default", std::int64_t{96}}});
    l.sshHandshakeSlots = 96;
  }
  // Zero is let through here, unlike for the two values above; -1 becomes 48.
  if (l.sshHandshakeQueueSlots < 0) {
    logging::warn("Invalid SSH_HANDSHAKE_QUEUE_SLOTS effective value; using default",
                  {{"value", l.sshHandshakeQueueSlots}, {"default", std::int64_t{48}}});
    l.sshHandshakeQueueSlots = 48;
  }

  // Assigned after the checks, so the global never holds a value that they would replace.
  g_limits = l;

  // Logs the values in effect, after defaults and corrections, not the text that was given.
  logging::info("Configured tunnel limits", {
                                                {"maxPortForwardings", l.maxPortForwardings},
                                                {"sshStartInterval", l.sshStartInterval},
                                                {"sshStartBurst", l.sshStartBurst},
                                                {"sshHandshakeSlots", l.sshHandshakeSlots},
                                                {"sshHandshakeQueueSlots", l.sshHandshakeQueueSlots},
                                                {"sshHandshakeQueueTimeout", l.sshHandshakeQueueTimeout},
                                                {"sshBannerTimeout", l.sshBannerTimeout},
                                                {"sshHandshakeTimeout", l.sshHandshakeTimeout},
                                                {"sshNoActiveUseTimeout", l.sshNoActiveUseTimeout},
                                                {"maxSSHHandshakesPerIP", l.maxSSHHandshakesPerIP},
                                                {"maxSSHHandshakesPerPrefix", l.maxSSHHandshakesPerPrefix},
                                                {"sshLoginGraceTime", l.sshLoginGraceTime},
                                                {"httpReadTimeout", l.httpReadTimeout},
                                                {"httpWriteTimeout", l.httpWriteTimeout},
                                                {"nameReservationTime", l.nameReservationTime},
                                                {"httpMaxConnsPerIP", l.httpMaxConnsPerIP},
                                                {"httpMaxConns", l.httpMaxConns},
                                                {"httpHeaderBudget", l.httpHeaderBudget},
                                            });
}

}  // namespace sshtunnel
