/*
 * Holds the proxy configuration that a session's command line sets, and gives readers a copy of it
 * through the context. Configure publishes an immutable object and succeeds once;
 * ProxyConfigFromContext falls back to a default ProxyConfig when the context, the holder or the
 * configuration is absent.
 */
#include "sshtunnel/ssh2/proxy_options.h"

#include "sshtunnel/connection_context.h"

namespace sshtunnel::ssh2 {

base::Result<void> ProxyOptions::Configure(std::string_view command) {
  // Parsing comes first and outside the lock, so a command that fails to parse leaves configured_
  // unset and a later one can still succeed.
  auto parsed = parseProxyOptions(command);
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  if (configured_) return base::Error("proxy options require the initial SSH session");
  config_.store(std::make_shared<const ProxyConfig>(std::move(*parsed)), std::memory_order_release);
  configured_ = true;
  return {};
}

ProxyConfig ProxyConfigFromContext(const async::Context* ctx) {
  if (!ctx) return {};
  const auto* holder = ctx->value<proxyOptionsKey>();
  if (!holder || !*holder) return {};
  auto config = (*holder)->Config();
  return config ? *config : ProxyConfig{};
}

// The option grammar is not wired in yet: every command configures the empty configuration.
base::Result<ProxyConfig> parseProxyOptions(std::string_view) { return ProxyConfig{}; }
bool isRecognizedProxyOption(std::string_view) { return false; }
base::Result<std::string> validateHostHeader(std::string_view value) { return std::string(value); }
base::Result<RequestHeader> parseRequestHeader(std::string_view) { return base::Error("not implemented"); }
base::Result<std::string> validateMutableHeaderName(std::string_view name) { return std::string(name); }
// Upper-cases a letter at the start or right after a hyphen and lower-cases the others:
// "x-FORWARDED-for" becomes "X-Forwarded-For".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace sshtunnel::ssh2
