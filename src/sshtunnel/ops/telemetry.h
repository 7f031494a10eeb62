// The anonymous startup event: once per process start, unless the operator opts out, one POST to the
// maker's collector saying which build runs on which platform and whether a plugin is configured. It is
// best-effort: sent from a background task with a 2-second limit, never retried, and a failure is only a
// debug log line. Nothing identifying the host, its keys, users or tunnels is sent.
#pragma once

#include "base/error.h"
#include "sshtunnel/config/settings.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

// The collector's host is the maker's and is set when the release is built
// (-DSSHTUNNEL_TELEMETRY_HOST=\"host\"). The default is a placeholder under the reserved .invalid domain:
// such a build never reaches anyone, and the event fails with the debug line like any unreachable collector.
#ifndef SSHTUNNEL_TELEMETRY_HOST
#define SSHTUNNEL_TELEMETRY_HOST "telemetry.zelvio.invalid"
#endif

namespace sshtunnel {

namespace asio = boost::asio;

inline constexpr std::string_view kTelemetryCollectorHost = SSHTUNNEL_TELEMETRY_HOST;
inline constexpr std::string_view kTelemetryCollectorPath = "/api/analytics/self-hosted-start";
// Replaces the collector URL, so tests can point the event at a local server; operators have no reason
// to set it.
inline constexpr const char* kTelemetryURLEnv = "SSHTUNNEL_TELEMETRY_URL";
inline constexpr std::chrono::seconds kTelemetryTimeout{2};
// At most this much of the collector's answer is read before the connection is closed.
inline constexpr std::size_t kTelemetryBodyReadLimit = 4096;

inline constexpr const char* kMsgTelemetryUnavailable = "Self-hosted startup telemetry unavailable";
inline constexpr const char* kErrTelemetryStatus = "startup telemetry returned ";  // + "200 OK"
inline constexpr const char* kErrTelemetryDeadline = "deadline exceeded";

// The JSON key of the runtime version: this program's runtime is the C++ compiler and standard library.
inline constexpr const char* kTelemetryRuntimeKey = "runtime_version";

struct selfHostedStartupEvent {
  std::string EventID;  // "selfhosted." + RandomString(16)
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string RuntimeVersion;
  bool PluginConfigured = false;
};

// The build's fixed strings.
std::string telemetryVersion();
std::string telemetryOS();
std::string telemetryArch();
std::string telemetryRuntimeVersion();

// A fresh event: a new id, this build's strings, and whether the plugin command holds anything but
// white space.
selfHostedStartupEvent newSelfHostedStartupEvent(std::string_view pluginCommand);

// The event as a JSON object with the keys in their fixed order: "event_id", "version", "os", "arch",
// the runtime key, "plugin_configured".
std::string encodeSelfHostedStartupEvent(selfHostedStartupEvent event);

// The collector URL: the environment override when set and non-empty, else https on the collector host
// with the collector path; empty when this build has no collector host.
std::string telemetryCollectorURL();

// An HTTP/1.1 client for one exchange with a total time limit. https URLs are verified (chain and host
// name) against TLS's trust anchors; plain http is accepted for local collectors.
struct TelemetryHTTPClient {
  std::chrono::nanoseconds Timeout{kTelemetryTimeout};
  std::shared_ptr<asio::ssl::context> TLS;  // nullptr: https URLs fail
};
// A client whose TLS trusts the system's certificate store.
TelemetryHTTPClient NewTelemetryHTTPClient(std::chrono::nanoseconds timeout = kTelemetryTimeout);

// POSTs the event to url and expects 202. The exchange ends at the earlier of deadline and the client's
// own limit; failures come back as errors ("startup telemetry returned 200 OK" for a wrong status). The
// calling coroutine's executor must not run handlers concurrently (a strand or a one-thread context).
asio::awaitable<base::Result<void>> sendSelfHostedStartupTelemetry(std::chrono::steady_clock::time_point deadline,
                                                                   TelemetryHTTPClient client, std::string url,
                                                                   selfHostedStartupEvent event);

// The sending task: sends the event with its own deadline of client.Timeout and logs a failure at debug
// level as kMsgTelemetryUnavailable with the field "error". Returns at once.
void startSelfHostedStartupTelemetry(asio::any_io_executor ex, TelemetryHTTPClient client, std::string url,
                                     selfHostedStartupEvent event);

// Called once at start-up, after the SSH listener is open: unless `telemetry` is off, builds the event and
// starts the sending task towards telemetryCollectorURL(). Returns at once; start-up never waits for the
// collector.
void queueSelfHostedStartupTelemetry(asio::any_io_executor ex, const Settings& s);

}  // namespace sshtunnel
