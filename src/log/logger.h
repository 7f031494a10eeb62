// The process's two loggers, both on standard error.
//
// Structured records (a fixed message and named fields) are written, once install_structured_handler()
// has run, as one text line each:
//   time=2026-12-15T12:47:54.123Z level=INFO msg="Configured tunnel limits" maxPortForwardings=0 sshStartInterval=1s
// Values and the message are quoted (Go %q escaping) when empty or when they hold spaces, '=', '"' or
// characters that are not printable. Records below level() are dropped.
//
// Debug records (the edge writes one per request) are gathered and written together within 20 ms; any other
// line is written at once, after them, so lines keep their order.
//
// The plain line logger (listener announcements, fatal exits) writes "2006/01/02 15:04:05 <line>"; with the
// structured handler installed each line becomes an info record instead (dropped, like any info record,
// when level() is above info).
//
// Without the structured handler, structured records at info and above go through the plain line logger
// as "2006/01/02 15:04:05 INFO <msg> k=v ..." and debug records are dropped, whatever level() says.
// set_plain_discard(true) silences the plain line logger, and with it all output unless the structured
// handler is installed.
//
// Every line is written with one write call under a mutex, so lines from different threads never
// interleave. All functions are thread-safe.
#pragma once

#include "base/error.h"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

void set_level(int level);
int level();

// "DEBUG", "INFO", "WARN", "ERROR", with the distance to the name below it when there is one: "WARN+2",
// "ERROR-1" is "WARN+3".
std::string level_name(int level);

// A level name in any letter case, optionally followed by a signed decimal offset: "warn", "WARN+2",
// "info-1". Nothing on anything else.
std::optional<int> parse_level(std::string_view text);

// The text of a duration as Go prints one: "0s", "1.5µs", "250ms", "2m0s", "1h30m0.5s", "-2s".
std::string format_duration(std::chrono::nanoseconds d);

// Text in double quotes with Go %q escaping: \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes and
// bytes that are not UTF-8, \uNNNN for non-printable characters; printable UTF-8 is kept.
std::string quote(std::string_view text);

// One field value: integers, floating point, booleans, text, durations and errors (as their text).
// (Plain members rather than a std::variant: GCC 12 warns falsely about variants holding a string.)
class Value {
 public:
  enum class Kind { Int, Uint, Float, Bool, String, Duration };

  Value(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      int_ = static_cast<std::int64_t>(i);
    } else {
      kind_ = Kind::Uint;
      uint_ = static_cast<std::uint64_t>(i);
    }
  }
  template <std::floating_point F>
  Value(F f) : kind_(Kind::Float), float_(static_cast<double>(f)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
  template <class S>
    requires(std::convertible_to<const S&, std::string_view> && !std::same_as<std::decay_t<S>, std::string>)
  Value(const S& s) : kind_(Kind::String), text_(std::string_view(s)) {}
  Value(const base::Error& e) : kind_(Kind::String), text_(e.message()) {}
  Value(const boost::system::error_code& ec) : kind_(Kind::String), text_(ec.message()) {}

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return int_; }  // Int, Bool (0 or 1), Duration (nanoseconds)
  std::uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_ = Kind::Int;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
};

struct Field {
  std::string_view key;
  Value value;
};

using Fields = std::initializer_list<Field>;

bool enabled(int level);
void log(int level, std::string_view msg, Fields fields = {});
inline void debug(std::string_view msg, Fields fields = {}) { log(static_cast<int>(Level::Debug), msg, fields); }
inline void info(std::string_view msg, Fields fields = {}) { log(static_cast<int>(Level::Info), msg, fields); }
inline void warn(std::string_view msg, Fields fields = {}) { log(static_cast<int>(Level::Warn), msg, fields); }
inline void error(std::string_view msg, Fields fields = {}) { log(static_cast<int>(Level::Error), msg, fields); }

// The plain line logger. One trailing newline of `line` is dropped (one is always added).
void println(std::string_view line);
// printf-style formatting for the plain line logger.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes the structured text handler the destination of all records and of the plain line logger.
void install_structured_handler();
bool structured_handler_installed();
void set_plain_discard(bool discard);

// Test hooks: where lines go (nullptr: standard error) and what time it is (nullptr: the system clock).
// Timestamps use the local time zone (the TZ environment variable).
using Clock = std::chrono::system_clock::time_point (*)();
void set_output(std::function<void(std::string_view)> sink);
void set_clock(Clock clock);
// Back to the start-up state: no structured handler, plain output on, level debug.
void reset_for_tests();
// Writes the debug lines still gathered (they otherwise go out within 20 ms; the process's normal exit
// writes them too, std::_Exit and a crash do not).
void flush();

}  // namespace logging
