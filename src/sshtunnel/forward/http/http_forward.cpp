#include "sshtunnel/forward/http/http_forward.h"

#include "base/condition.h"
#include "base/fill.h"
#include "base/strip_port.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/config/standalone.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/dns_txt.h"
#include "sshtunnel/forward/http/ip_user_hash.h"
#include "sshtunnel/forward/http/subdomain_words.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/forward/takeover.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/session/connection_context.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace sshtunnel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReservedSubdomainText = "Subdomain %s is reserved. Please choose another.\r\n";
constexpr std::string_view kForwardingText = "Forwarding HTTP traffic from %s\r\n";
// Why a request for a name was refused, so that the user learns more than "remote port forwarding failed".
constexpr std::string_view kTakenSubdomainText = "Subdomain %s is already taken. Please choose another.\r\n";
constexpr std::string_view kNestedSubdomainText =
    "Subdomain %s is under another user's name. Please choose another.\r\n";
constexpr std::string_view kNoFreeSubdomainText =
    "No free name is left for you. Ask for one with -R NAME:80:localhost:PORT.\r\n";
constexpr std::string_view kUnprovenDomainText =
    "Domain %s is not proven for your key: no TXT record at %s or %s lists %s. Publish \"%s\" at %s.\r\n";
constexpr std::string_view kDomainLookupFailedText =
    "Domain %s could not be checked: the DNS lookup of %s failed. Try again later.\r\n";
constexpr std::string_view kHTTPProtocol = "http";
constexpr std::size_t kFreeSubdomainCandidates = 100;



// host and port of "host:port" or "[v6]:port"; nothing for text without a port (a socket path, a bare
// name) or with stray colons and brackets.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return std::pair{host, hostport.substr(colon + 1)};
}

bool provenBy(const std::vector<std::string>& published, const std::vector<std::string>& offered) {
  return std::any_of(published.begin(), published.end(), [&](const std::string& fp) {
    return std::find(offered.begin(), offered.end(), fp) != offered.end();
  });
}

// Whether a name between `host` and the user-content domain (not counting either) belongs to a forward of
// another identity, or is kept for one after its holder let it go.
bool underAnotherIdentitysName(ForwardState& state, std::string_view host, std::string_view domain,
                               const ssh2::PortForward& pf) {
  const User* me = userFromContext(pf.Ctx.get());
  const std::string identity = me ? me->ID : std::string();
  const std::string_view apex = domain;
  for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.')) {
    host.remove_prefix(dot + 1);
    if (host.size() <= apex.size()) break;
    const std::string parentName(host);
    if (nameKeptForAnother(state.releasedNames, hostNameKey(parentName), identity)) return true;
    auto parent = state.hostRoutes->Get(parentName);
    // Held on another node: whose it is stays there, so it counts as another identity's.
    if (!parent && state.hostRoutes->RemoteHolderOf(parentName)) return true;
    if (!parent) continue;
    const User* owner = userFromContext(parent->Ctx.get());
    if (!me || !owner || owner->ID != me->ID) return true;
  }
  return false;
}

// The host name a request asks for: its address lower-cased, the client's word when it named none, under
// the user-content domain when it is a single label; nothing when no word is free.
std::optional<std::string> requestedHost(ForwardState& state, const ssh2::PortForward& pf) {
  const std::string& domain = settings().user_content_domain;
  std::string host = ssh2::lowerUnicode(pf.Addr);
  // An SSH client sends "localhost" when the user gave no bind address: pick a stable word-based name.
  if (host == "localhost") {
    const auto* conn = pf.Conn.get();
    const std::string clientIP = conn ? util::StripPort(conn->remote_address()) : std::string();
    const std::string user = conn ? conn->user() : std::string();
    host = freeSubdomain(state, util::subdomainWords, domain, clientIP, user, forwardIdentity(pf), &pf);
    if (host.empty()) return std::nullopt;
  }
  if (host.find('.') == std::string::npos && !domain.empty()) host += "." + domain;
  return host;
}

std::string proofName(std::string_view domain) { return std::string(util::kProofNamePrefix) + std::string(domain); }

std::string unprovenText(std::string_view domain, const std::vector<std::string>& offered) {
  const std::string name = proofName(domain);
  const std::string_view key = offered.empty() ? std::string_view("your key's SHA256 fingerprint") : offered.front();
  return base::Fill(kUnprovenDomainText, {domain, name, domain, key, key, name});
}

}  // namespace

asio::awaitable<ForwardResult> handleHTTPForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                 std::shared_ptr<SessionWriter> w,
                                                 std::vector<std::string> offeredKeyFingerprints) {
  ForwardTable& routes = *state.hostRoutes;
  const std::string& domain = settings().user_content_domain;
  auto refuse = [&pf] {
    (void)pf->Reply(false);  // the client may be gone; there is no one else to tell
    return ForwardResult{};
  };
  const auto* conn = pf->Conn.get();

  auto host = requestedHost(state, *pf);
  if (!host) {
    auto result = refuse();
    if (w) writeColoured(*w, logging::Red, std::string(kNoFreeSubdomainText));
    co_return result;
  }
  pf->Addr = std::move(*host);

  if (isStandaloneReservedSubdomain(pf->Addr, domain)) {
    auto result = refuse();
    if (w) writeColoured(*w, logging::Red, base::Fill(kReservedSubdomainText, {pf->Addr}));
    co_return result;
  }

  // Anything outside the user-content domain (the apex itself, IP addresses, other domains; every name
  // when there is no such domain) belongs to someone else until DNS says this key may use it.
  const bool custom = domain.empty() || !pf->Addr.ends_with("." + domain);
  if (custom) {
    auto lookup = util::lookupTXTFingerprints();  // a copy, so a substitution cannot pull it from under us
    auto published = co_await lookup(pf->Addr);
    if (!published.has_value()) {
      const auto& err = published.error();
      // A name that publishes no proof is nothing an operator must act on.
      const bool missing = base::is(err, base::Condition::not_found);
      const int level = static_cast<int>(missing ? logging::Level::Debug : logging::Level::Error);
      logging::log(level, "Error getting TXT records", {{"pf.Addr", pf->Addr}, {"error", err}});
      auto result = refuse();
      if (w) writeColoured(*w, logging::Red, missing ? unprovenText(pf->Addr, offeredKeyFingerprints)
                                                     : base::Fill(kDomainLookupFailedText, {pf->Addr, proofName(pf->Addr)}));
      co_return result;
    }
    if (!provenBy(*published, offeredKeyFingerprints)) {
      auto result = refuse();
      if (w) writeColoured(*w, logging::Red, unprovenText(pf->Addr, offeredKeyFingerprints));
      co_return result;
    }
  }

  auto refuseAs = [&](std::string_view text) {
    auto result = refuse();
    if (w) writeColoured(*w, logging::Red, base::Fill(text, {pf->Addr}));
    return result;
  };
  // Only a hint: the claim below settles races. A name another connection of this identity holds may be
  // taken over from it.
  const auto holder = routes.Get(pf->Addr);
  const auto takenFrom = holder && mayTakeOver(*holder, *pf) ? holder : nullptr;
  if (holder && !takenFrom) co_return refuseAs(kTakenSubdomainText);
  if (!holder && routes.RemoteHolderOf(pf->Addr)) co_return refuseAs(kTakenSubdomainText);
  // Nor a name its last holder let go of moments ago, unless this is that holder again.
  const std::string identity = forwardIdentity(*pf);
  if (nameKeptForAnother(state.releasedNames, hostNameKey(pf->Addr), identity)) co_return refuseAs(kTakenSubdomainText);
  // Nor a name under another identity's live name: cookies of the parent would reach this service.
  if (!custom && underAnotherIdentitysName(state, pf->Addr, domain, *pf)) co_return refuseAs(kNestedSubdomainText);

  const std::string url = httpForwardURL(pf->Addr);

  const auto decision = co_await standalonePluginCheckTunnel(*pf, std::string(kHTTPProtocol), url);
  if (!decision.allowed) {
    (void)pf->Reply(false);
    writeStandalonePluginDenial(w.get(), decision.reason);
    co_return ForwardResult{};
  }

  const ClaimOutcome claim = co_await claimOrTakeOverAsync(routes, pf->Addr, takenFrom, pf);
  if (claim == ClaimOutcome::taken) co_return refuseAs(kTakenSubdomainText);
  if (claim == ClaimOutcome::storeUnavailable) co_return refuseAs(kStoreUnavailableText);
  if (const auto& claimed = onHostClaimed()) claimed(pf->Addr, identity);

  (void)pf->Reply(true);
  auto stopTracking = standaloneTrackTunnel(state.tunnels.registry, *pf, std::string(kHTTPProtocol), url);
  if (w) writeColoured(*w, logging::Green, base::Fill(kForwardingText, {url}));
  const User* user = userFromContext(pf->Ctx.get());
  logging::info("HTTP forwarding started", {{"url", url},
                                            {"RemoteAddr", conn ? conn->remote_address() : std::string()},
                                            {"ClientVersion", conn ? conn->client_version() : std::string()},
                                            {"userEmail", user ? user->Email : std::string()}});

  // The end runs once, on whichever thread ends the context (cancel request, connection end, admin or
  // plugin disconnect); at once if that already happened. It holds the record only weakly: a routing
  // entry keeps its record alive, so a record that is gone has no entry left to remove, and a strong
  // reference here would tie the record to its own context.
  async::Completion done;
  pf->Ctx->after_func([&state, weak = std::weak_ptr<ssh2::PortForward>(pf), addr = pf->Addr, identity,
                       connection = std::weak_ptr<ssh::ConnectionService>(pf->Conn), stop = std::move(stopTracking),
                       done]() mutable {
    logging::debug("HTTP forwarding ended", {{"pf.Addr", addr}});
    // Only while the name is still ours: after an admin sweep or a takeover another forward may hold it.
    bool takenOver = false;
    if (auto record = weak.lock()) {
      state.hostRoutes->DeleteIf(addr, record.get());
      takenOver = record->TakenOver;
    }
    // A dropped holder's name is kept for it a while, unless someone holds it already (after an admin sweep).
    if (!takenOver && endedWithItsConnection(connection) && !state.hostRoutes->Get(addr)) {
      keepReleasedName(state.releasedNames, hostNameKey(addr), identity);
    }
    stop();
    done.fire();
  });
  co_return done;
}

std::string freeSubdomain(ForwardState& state, std::span<const std::string_view> words, std::string_view domain,
                          std::string_view clientIP, std::string_view user, std::string_view identity,
                          const ssh2::PortForward* asker) {
  if (words.empty()) return {};
  const auto count = static_cast<std::uint32_t>(words.size());
  std::uint32_t position = util::IPUserHash(clientIP, user) % count;
  for (std::size_t tried = 0; tried < kFreeSubdomainCandidates; ++tried) {
    std::string candidate(words[position]);
    if (!domain.empty()) {
      candidate += '.';
      candidate += domain;
    }
    const auto holder = state.hostRoutes->Get(candidate);
    // A word held on another node is as taken as one held here.
    const bool available =
        holder ? asker && mayTakeOver(*holder, *asker) : !state.hostRoutes->RemoteHolderOf(candidate);
    if (available && !nameKeptForAnother(state.releasedNames, hostNameKey(candidate), identity)) return candidate;
    position = (position + 1) % count;
  }
  return {};
}

std::shared_ptr<ssh2::PortForward> httpTakeoverTarget(ForwardState& state, const ssh2::PortForward& pf) {
  const auto host = requestedHost(state, pf);
  return host ? takeoverCandidate(*state.hostRoutes, *host, pf) : nullptr;
}

std::string httpForwardURL(std::string_view host) {
  const Settings& s = settings();
  const bool https = !s.https_listen_addr.empty();
  const std::string& listen = https ? s.https_listen_addr : s.http_listen_addr;
  const std::string scheme = https ? "https" : "http";
  const auto split = splitHostPort(listen);
  if (!split || split->second == (https ? "443" : "80")) return scheme + "://" + std::string(host);
  std::string url = scheme + "://";
  if (host.find(':') != std::string_view::npos) {
    url += '[';
    url += host;
    url += ']';
  } else {
    url += host;
  }
  url += ':';
  url += split->second;
  return url;
}

HostClaimedHook& onHostClaimed() {
  static HostClaimedHook hook;
  return hook;
}

}  // namespace sshtunnel
