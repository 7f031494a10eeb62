// Proxy options: what the user wrote on the SSH command line in place of a remote command ("--https-only",
// "--host-header=...", ...), parsed once per connection and applied by the HTTP edge to every request of
// the connection's HTTP forwards. The command text is never executed.
#pragma once

#include "async/context.h"
#include "base/error.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::ssh2 {

struct RequestHeader {
  std::string Name;  // canonical form ("X-Api-Key")
  std::string Value;
};

struct ProxyConfig {
  std::string HostHeader;  // as the user wrote it; empty for none
  bool HTTPSOnly = false;
  std::vector<RequestHeader> RequestHeaders;     // at most 8
  std::vector<std::string> RemoveRequestHeaders;  // at most 8, canonical form
  bool List = false;  // "--list": the session shows the identity's live forwards and ends
};

// One per SSH connection, stored in its context.
class ProxyOptions {
 public:
  // Parses the command and stores the result, once per connection: a second success-worthy call fails
  // with "proxy options require the initial SSH session". A parse error leaves the holder unconfigured.
  base::Result<void> Configure(std::string_view command);
  // The stored configuration, or null before Configure succeeded.
  std::shared_ptr<const ProxyConfig> Config() const { return config_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  bool configured_ = false;
  std::atomic<std::shared_ptr<const ProxyConfig>> config_;
};

// A copy of the configuration of the connection the context belongs to (the empty one when there is none).
ProxyConfig ProxyConfigFromContext(const async::Context* ctx);

base::Result<ProxyConfig> parseProxyOptions(std::string_view command);
bool isRecognizedProxyOption(std::string_view word);
base::Result<std::string> validateHostHeader(std::string_view value);
base::Result<RequestHeader> parseRequestHeader(std::string_view value);
base::Result<std::string> validateMutableHeaderName(std::string_view name);

// Canonical header form: first letter and every letter after "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace sshtunnel::ssh2
