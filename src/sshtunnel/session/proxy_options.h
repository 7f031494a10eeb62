// Proxy options: what the user wrote on the SSH command line in place of a remote command ("--https-only",
// "--host-header=...", ...), parsed once per connection and applied by the HTTP edge to every request of
// the connection's HTTP forwards. The command text is never executed.
#pragma once

#include "async/completion.h"
#include "async/context.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::ssh2 {

struct RequestHeader {
  std::string Name;  // canonical form ("X-Api-Key")
  std::string Value;
};

// A visitor address range. IPv4 is kept in its IPv6-mapped form (::ffff:a.b.c.d, prefix + 96), so that
// one comparison serves both families and a visitor reaching a dual-stack socket over IPv4 matches.
struct IPRange {
  std::array<unsigned char, 16> Addr{};  // host bits beyond Prefix are zero
  unsigned Prefix = 0;                   // 0..128

  bool Contains(const std::array<unsigned char, 16>& addr) const;
};

// A visitor address as an IPRange compares it: "1.2.3.4", "::1", "[::1]:80", "1.2.3.4:5"; none when the
// text is no address (a socket path).
std::optional<std::array<unsigned char, 16>> visitorAddress(std::string_view hostport);

struct ProxyConfig {
  std::string HostHeader;  // as the user wrote it; empty for none
  bool HTTPSOnly = false;
  std::vector<RequestHeader> RequestHeaders;     // at most 8
  std::vector<std::string> RemoveRequestHeaders;  // at most 8, canonical form
  bool List = false;  // "--list": the session shows the identity's live forwards and ends
  bool Help = false;  // "--help": the session shows the options and ends
  // "--basic-auth": visitors must send these credentials. Only a digest of "USER:PASSWORD" is kept, so the
  // password itself is in no copy of the configuration.
  bool BasicAuth = false;
  std::array<unsigned char, 32> BasicAuthDigest{};
  // "--allow-ip", "--deny-ip": at most 16 ranges in all. Deny wins; a non-empty allow list refuses the rest.
  std::vector<IPRange> AllowIPs{};
  std::vector<IPRange> DenyIPs{};
  bool LogRequests = false;  // "--log-requests": a line per visitor request to the session

  bool HasIPRules() const { return !AllowIPs.empty() || !DenyIPs.empty(); }
  bool HasAccessRules() const;
  // Whether a visitor at this address (host:port or a bare address) may reach the forwards. An address
  // that cannot be read is refused when there are rules.
  bool AllowsVisitor(std::string_view remoteAddr) const;
  // Whether an "Authorization" field value carries the configured Basic credentials (constant time).
  bool BasicAuthMatches(std::string_view authorization) const;
};

// One per SSH connection, stored in its context.
class ProxyOptions {
 public:
  // Parses the command and stores the result, once per connection: a second success-worthy call fails
  // with "proxy options require the initial SSH session". A parse error leaves the holder unconfigured.
  base::Result<void> Configure(std::string_view command);
  // The stored configuration, or null before Configure succeeded.
  std::shared_ptr<const ProxyConfig> Config() const { return config_.load(std::memory_order_acquire); }

  // Settled once the options are known for good: Configure succeeded, or the connection stopped waiting
  // for its session command (Settle). Visitors who arrive earlier wait for it, so that access rules hold
  // from the first request: clients ask for their forwards before they send the command.
  bool Settled() const noexcept { return settled_.fired(); }
  void Settle();
  async::Completion settled() const { return settled_; }
  // Whether visitors stopped waiting before the options came: rules configured later apply only from then.
  bool SettledBeforeOptions();

 private:
  std::mutex mu_;
  bool configured_ = false;
  std::atomic<std::shared_ptr<const ProxyConfig>> config_;
  async::Completion settled_;
  bool settledBeforeOptions_ = false;
};

// A copy of the configuration of the connection the context belongs to (the empty one when there is none).
ProxyConfig ProxyConfigFromContext(const async::Context* ctx);

// Waits until the options of the context's connection are settled, at most `limit`; at once when they are
// or when the context has no holder. Visitor paths call it before ProxyConfigFromContext.
inline constexpr std::chrono::seconds kOptionsWaitLimit{2};
bool proxyOptionsSettled(const async::Context* ctx);
boost::asio::awaitable<void> awaitProxyOptions(std::shared_ptr<async::Context> ctx,
                                               std::chrono::nanoseconds limit = kOptionsWaitLimit);

// What "--help" shows: one line per option.
std::string proxyOptionsHelp();

base::Result<ProxyConfig> parseProxyOptions(std::string_view command);
bool isRecognizedProxyOption(std::string_view word);
base::Result<std::string> validateHostHeader(std::string_view value);
base::Result<RequestHeader> parseRequestHeader(std::string_view value);
base::Result<std::string> validateMutableHeaderName(std::string_view name);

// Canonical header form: first letter and every letter after "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace sshtunnel::ssh2
