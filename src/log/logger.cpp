#include "log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

namespace logging {

namespace {

std::atomic<int> g_level{static_cast<int>(Level::Debug)};
std::atomic<bool> g_structured{false};
std::atomic<bool> g_plain_discard{false};
std::atomic<Clock> g_clock{nullptr};

std::mutex g_output_mu;
std::function<void(std::string_view)> g_sink;  // guarded by g_output_mu

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Debug lines (the edge writes one per request) are gathered and written by a flusher thread at most
// kFlushInterval after the first of them, so a busy server does not pay a write(2) per request. Every other
// line is written at once, after what is gathered, so the order of lines holds and nothing above debug
// waits; so does a debug line that would take the gathered text past kMaxGathered.
constexpr auto kFlushInterval = std::chrono::milliseconds(20);
constexpr std::size_t kMaxGathered = 256 * 1024;

struct Gathered {
  std::string text;  // guarded by g_output_mu
  std::condition_variable_any ready;
  bool flusher_started = false;
};
// Never destroyed: the flusher thread may still wait on it while the process exits.
Gathered& gathered() {
  static Gathered* g = new Gathered;
  return *g;
}

void write_gathered_locked() {
  Gathered& g = gathered();
  if (g.text.empty()) return;
  write_stderr(g.text);
  g.text.clear();
  if (g.text.capacity() > kMaxGathered) g.text.shrink_to_fit();
}

void flush_at_exit() {
  std::lock_guard lock(g_output_mu);
  write_gathered_locked();
}

void run_flusher() {
  Gathered& g = gathered();
  std::unique_lock lock(g_output_mu);
  for (;;) {
    g.ready.wait(lock, [&] { return !g.text.empty(); });
    lock.unlock();
    std::this_thread::sleep_for(kFlushInterval);
    lock.lock();
    write_gathered_locked();
  }
}

void write_line(std::string_view line, bool deferrable = false) {
  std::lock_guard lock(g_output_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  Gathered& g = gathered();
  if (deferrable && g.text.size() + line.size() <= kMaxGathered) {
    const bool first = g.text.empty();
    g.text.append(line);
    if (first) {
      if (!g.flusher_started) {
        g.flusher_started = true;
        std::atexit(flush_at_exit);
        std::thread(run_flusher).detach();
      }
      g.ready.notify_one();
    }
    return;
  }
  write_gathered_locked();
  write_stderr(line);
}

std::chrono::system_clock::time_point now() {
  if (Clock clock = g_clock.load(std::memory_order_acquire)) return clock();
  return std::chrono::system_clock::now();
}

// --- UTF-8 and printability -------------------------------------------------------------------------

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at the front of s; kInvalid with size 1 for a malformed or overlong byte
// sequence, a surrogate or a value past U+10FFFF.
char32_t decode_rune(std::string_view s, std::size_t& size) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size = 1;
  if (b0 < 0x80) return b0;
  int len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < static_cast<std::size_t>(len)) return kInvalid;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  size = static_cast<std::size_t>(len);
  return r;
}

// Printable as Go counts it (letters, marks, numbers, punctuation, symbols and the ASCII space), with the
// non-ASCII part approximated by excluding controls, separators, format characters, private use and
// non-characters rather than by full Unicode tables.
bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

void append_hex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Text that can stand unquoted in a key=value line: not empty, no space, '=', '"', control character or
// anything that is not printable UTF-8. Backslashes are fine.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    std::size_t size;
    const char32_t r = decode_rune(s.substr(i), size);
    if (r == kInvalid || !is_print(r)) return true;
    i += size;
  }
  return false;
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quoting(s)) {
    out += quote(s);
  } else {
    out += s;
  }
}

// Go's shortest 'g' formatting: %e form when the decimal exponent is below -4 or at least 6, with a
// two-digit minimum exponent; %f form otherwise.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  const std::string_view exp_text = sci.substr(epos + 1);
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

void append_value(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Int: out += std::to_string(value.int_value()); break;
    case Value::Kind::Uint: out += std::to_string(value.uint_value()); break;
    case Value::Kind::Float: append_float(out, value.float_value()); break;
    case Value::Kind::Bool: out += value.int_value() ? "true" : "false"; break;
    case Value::Kind::String: append_text(out, value.text()); break;
    case Value::Kind::Duration: out += format_duration(std::chrono::nanoseconds(value.int_value())); break;
  }
}

void append_fields(std::string& out, Fields fields) {
  for (const Field& f : fields) {
    out += ' ';
    append_text(out, f.key);
    out += '=';
    append_value(out, f.value);
  }
}

std::tm local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// 2006-01-02T15:04:05.000Z07:00, milliseconds truncated. Lines come many a second: the date, time and zone of
// the last second each thread formatted are kept (with the zone settings tzset() last read, which only a test
// changes), so a line formats only its milliseconds.
void append_rfc3339_millis(std::string& out, std::chrono::system_clock::time_point t) {
  struct Second {
    std::time_t secs = -1;
    long zone_offset = 0;
    const char* zone_name = nullptr;
    char date_time[64] = {};  // 2006-01-02T15:04:05
    char zone[32] = {};       // Z or +07:00
  };
  thread_local Second cached;
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count());
  const std::time_t whole = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
  if (whole != cached.secs || ::timezone != cached.zone_offset || ::tzname[0] != cached.zone_name) {
    const std::tm tm = local_tm(std::chrono::system_clock::time_point(secs));
    std::snprintf(cached.date_time, sizeof cached.date_time, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const long offset = tm.tm_gmtoff;
    const long a = offset < 0 ? -offset : offset;
    if (offset == 0) {
      std::snprintf(cached.zone, sizeof cached.zone, "Z");
    } else {
      std::snprintf(cached.zone, sizeof cached.zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    }
    cached.secs = whole;
    cached.zone_offset = ::timezone;
    cached.zone_name = ::tzname[0];
  }
  out += cached.date_time;
  const char fraction[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
  out.append(fraction, sizeof fraction);
  out += cached.zone;
}

// The plain logger's prefix: "2006/01/02 15:04:05 ".
void append_plain_prefix(std::string& out, std::chrono::system_clock::time_point t) {
  const std::tm tm = local_tm(t);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
}

void write_structured(int lvl, std::string_view msg, Fields fields) {
  thread_local std::string line;  // kept between lines: no allocation per line once it has grown
  line.clear();
  line += "time=";
  append_rfc3339_millis(line, now());
  line += " level=";
  line += level_name(lvl);
  line += " msg=";
  append_text(line, msg);
  append_fields(line, fields);
  line += '\n';
  write_line(line, /*deferrable=*/lvl < static_cast<int>(Level::Info));
  if (line.capacity() > 4096) line = std::string();
}

// The plain line logger's own output (no structured handler, not discarded).
void write_plain(std::string_view text, int lvl, bool with_level, Fields fields) {
  std::string line;
  line.reserve(64 + text.size());
  append_plain_prefix(line, now());
  if (with_level) {
    line += level_name(lvl);
    line += ' ';
  }
  line += text;
  append_fields(line, fields);
  if (line.back() != '\n') line += '\n';
  write_line(line, /*deferrable=*/with_level && lvl < static_cast<int>(Level::Info));
}

}  // namespace

void set_level(int lvl) { g_level.store(lvl, std::memory_order_relaxed); }
int level() { return g_level.load(std::memory_order_relaxed); }

std::string level_name(int lvl) {
  auto named = [](const char* base, int offset) {
    std::string s(base);
    if (offset > 0) s += "+" + std::to_string(offset);
    if (offset < 0) s += std::to_string(offset);
    return s;
  };
  if (lvl < static_cast<int>(Level::Info)) return named("DEBUG", lvl - static_cast<int>(Level::Debug));
  if (lvl < static_cast<int>(Level::Warn)) return named("INFO", lvl - static_cast<int>(Level::Info));
  if (lvl < static_cast<int>(Level::Error)) return named("WARN", lvl - static_cast<int>(Level::Warn));
  return named("ERROR", lvl - static_cast<int>(Level::Error));
}

std::optional<int> parse_level(std::string_view text) {
  std::string_view name = text;
  int offset = 0;
  if (const auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    // One sign, then decimal digits only: "WARN+-1" and "WARN+" are not levels.
    std::string_view num = text.substr(i + 1);
    if (num.empty() || num[0] == '+' || num[0] == '-') return std::nullopt;
    const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
    if (ec != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
    // Keeps the sum below inside int.
    if (offset > (1 << 24)) return std::nullopt;
    if (text[i] == '-') offset = -offset;
  }
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int base;
  if (upper == "DEBUG") {
    base = static_cast<int>(Level::Debug);
  } else if (upper == "INFO") {
    base = static_cast<int>(Level::Info);
  } else if (upper == "WARN") {
    base = static_cast<int>(Level::Warn);
  } else if (upper == "ERROR") {
    base = static_cast<int>(Level::Error);
  } else {
    return std::nullopt;
  }
  return base + offset;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Unsigned, so that the most negative duration has a magnitude too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  // v / 10^prec as "int.frac" with the fraction's trailing zeros (and then the point) left out.
  auto fixed = [](std::uint64_t v, int prec) {
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string s = std::to_string(v / scale);
    std::uint64_t frac = v % scale;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(prec) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      s += '.' + f;
    }
    return s;
  };

  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000'000) {
    out = fixed(u, 3) + "\xC2\xB5s";  // U+00B5 MICRO SIGN
  } else if (u < 1000'000'000) {
    out = fixed(u, 6) + "ms";
  } else {
    const std::uint64_t whole_secs = u / 1000'000'000;
    const std::uint64_t secs_ns = (whole_secs % 60) * 1000'000'000 + u % 1000'000'000;
    const std::uint64_t mins = whole_secs / 60;
    if (mins > 0) {
      if (mins >= 60) out = std::to_string(mins / 60) + "h";
      out += std::to_string(mins % 60) + "m";
    }
    out += fixed(secs_ns, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size;
    const char32_t r = decode_rune(text.substr(i), size);
    if (r == kInvalid) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (is_print(r)) {
      out.append(text.substr(i, size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            append_hex(out, "\\x", static_cast<std::uint32_t>(r), 2);
          } else if (r < 0x10000) {
            append_hex(out, "\\u", static_cast<std::uint32_t>(r), 4);
          } else {
            append_hex(out, "\\U", static_cast<std::uint32_t>(r), 8);
          }
      }
    }
    i += size;
  }
  out += '"';
  return out;
}

bool enabled(int lvl) {
  if (g_structured.load(std::memory_order_acquire)) return lvl >= level();
  return lvl >= static_cast<int>(Level::Info) && !g_plain_discard.load(std::memory_order_acquire);
}

void log(int lvl, std::string_view msg, Fields fields) {
  if (!enabled(lvl)) return;
  if (g_structured.load(std::memory_order_acquire)) {
    write_structured(lvl, msg, fields);
  } else {
    write_plain(msg, lvl, /*with_level=*/true, fields);
  }
}

void println(std::string_view line) {
  if (g_plain_discard.load(std::memory_order_acquire)) return;
  if (g_structured.load(std::memory_order_acquire)) {
    if (static_cast<int>(Level::Info) < level()) return;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    write_structured(static_cast<int>(Level::Info), line, {});
    return;
  }
  write_plain(line, 0, /*with_level=*/false, {});
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  println(text);
}

void install_structured_handler() { g_structured.store(true, std::memory_order_release); }
bool structured_handler_installed() { return g_structured.load(std::memory_order_acquire); }
void set_plain_discard(bool discard) { g_plain_discard.store(discard, std::memory_order_release); }

void set_output(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_output_mu);
  g_sink = std::move(sink);
}

void set_clock(Clock clock) { g_clock.store(clock, std::memory_order_release); }

void flush() {
  std::lock_guard lock(g_output_mu);
  write_gathered_locked();
}

void reset_for_tests() {
  g_structured.store(false);
  g_plain_discard.store(false);
  g_level.store(static_cast<int>(Level::Debug));
}

}  // namespace logging
