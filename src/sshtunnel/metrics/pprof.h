// The profiling pages of the monitoring listener, under "/debug/pprof/": what this process can honestly
// offer without a managed runtime. CPU profiles come from gperftools' sampling profiler (SIGPROF, all
// threads), in its own profile format, which `google-pprof` reads together with the server binary. The
// other pages show the process as the kernel and the binary's symbol table describe it.
#pragma once

#include "base/error.h"
#include "http/server.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sshtunnel::metrics {

inline constexpr std::chrono::seconds kDefaultProfileSeconds{30};
// A forgotten request must not hold the one profiler for days.
inline constexpr std::int64_t kMaxProfileSeconds = 3600;

inline constexpr const char* kPprofIndexPath = "/debug/pprof/";

inline constexpr const char* kErrProfileSeconds = "seconds must be a whole number from 1 to 3600";
inline constexpr const char* kErrProfilerBusy = "CPU profiling already in use";
inline constexpr const char* kMsgCouldNotProfile = "Could not enable CPU profiling: ";
inline constexpr const char* kMsgUnknownProfile = "Unknown profile";
inline constexpr const char* kMsgNoTraces = "execution traces are not available in this server";

// The value of the first `key` parameter of a URL query ("a=1&seconds=5"), percent-decoded ('+' is a
// space); nothing when the key is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// The profile length from the "seconds" parameter: the default when it is absent or empty, else a decimal
// whole number from 1 to kMaxProfileSeconds; anything else is refused with kErrProfileSeconds.
base::Result<std::chrono::seconds> parseProfileSeconds(std::string_view query);

// The answer to a symbol query: "num_symbols: 1" (symbols can be looked up), then one "0x<addr> <name>"
// line per address of the '+'-separated list (hexadecimal with 0x, or decimal) that names a function of
// this process, with the name as the object file spells it (mangled), as pprof tools expect.
std::string symbolizeAddresses(std::string_view query);

// What replaces the admin token's value in the command line shown by "cmdline".
inline constexpr std::string_view kRedacted = "[REDACTED]";

// A NUL-separated argument list with the value of -admin_token (one or two dashes, "=VALUE" or the next
// argument) replaced by kRedacted.
std::string redactCmdline(std::string_view args);

// Serves GET and HEAD below "/debug/pprof/": `name` is the rest of the path (empty for the index), the
// query comes from the request target. "profile" waits on a timer for the profile's length, so it never
// holds an I/O thread; only one CPU profile runs at a time, a second request is refused with 409.
asio::awaitable<http::Response> servePprof(const http::Request& req, std::string_view name);

}  // namespace sshtunnel::metrics
