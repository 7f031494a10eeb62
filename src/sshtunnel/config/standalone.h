// Self-hosted configuration: authentication mode, the authorized_keys allowlist and reserved subdomains,
// published as one immutable snapshot and rebuilt on reload; and the process's signal loop.
#pragma once

#include "base/error.h"
#include "sshtunnel/tunnels/registry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sshtunnel {

struct standaloneIdentity {
  std::string Fingerprint;  // "SHA256:..." of the key
  std::string Label;        // the key's comment, or the fingerprint when it has none
};

struct standaloneConfig {
  std::map<std::string, standaloneIdentity> keys;  // by fingerprint; empty when the plugin owns authentication
  std::set<std::string> reserved;                  // lower-case names, never empty
};

inline constexpr std::int64_t kAuthorizedKeysMaxBytes = 4 << 20;
inline constexpr std::size_t kAuthorizedKeysMaxLine = 65536;
inline constexpr std::size_t kLabelMaxBytes = 200;

// The published snapshot, or null before start-up configured one.
std::shared_ptr<const standaloneConfig> currentStandaloneConfig();

// Starts the plugin (whose methods act on `tunnels`, which outlives it) and publishes the first snapshot.
base::Result<void> configureStandalone(TunnelState& tunnels);
base::Result<void> reloadStandaloneConfig();
base::Result<std::shared_ptr<const standaloneConfig>> loadStandaloneConfig();

using AuthorizedKeys = std::map<std::string, standaloneIdentity>;  // by fingerprint

// Reads and validates the allowlist.
base::Result<AuthorizedKeys> readAuthorizedKeys(const std::string& path);
// The allowlist as it is now, for every authentication attempt: parsed again only when the file changed
// (another inode, size, mode, modification or change time) or was written in the last two seconds (file
// times tick too coarsely to tell two quick writes apart), so an edit takes effect for the next attempt
// while an unchanged file of thousands of keys costs one stat. Errors are not kept: a broken file is read
// again each time, and refuses every key until fixed, as readAuthorizedKeys does.
base::Result<std::shared_ptr<const AuthorizedKeys>> currentAuthorizedKeys(const std::string& path);

std::string sanitizeStandaloneLabel(std::string_view text);
std::set<std::string> parseReservedSubdomains(std::string_view setting);
bool isStandaloneReservedSubdomain(std::string_view host, std::string_view domain);
std::optional<standaloneIdentity> standaloneIdentityForFingerprint(const std::string& fingerprint);

// SIGHUP reloads the configuration and replaces the plugin; SIGINT and SIGTERM stop the plugin and end the
// process with status 0, once the stop hook (if any) is done. Reloads are ignored until the first
// configuration has been published. A replacement plugin acts on `tunnels`, which outlives the loop.
void startStandaloneReloadLoop(boost::asio::io_context& io, TunnelState& tunnels);

// What a stop signal waits for before the process ends (a cluster node gives up its lease); the hook
// bounds its own wait. Set at start-up; runs on the io_context given to startStandaloneReloadLoop.
std::function<boost::asio::awaitable<void>()>& standaloneStopHook();

// For tests: publish a snapshot directly (null clears it).
void publishStandaloneConfigForTests(std::shared_ptr<const standaloneConfig> config);

}  // namespace sshtunnel
