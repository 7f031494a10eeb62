/*
 * Turns tunnel and login facts into JSON for the current plugin and turns its replies into allow
 * or deny decisions. Each check takes the current plugin, builds sanitised parameters and goes
 * through decideResult, which makes the call, validates the reply and applies the subscription's
 * on-error policy. Without a current plugin, the tunnel and private-connect checks return a
 * default decision, while the login check falls back to the key lookup and the auth mode. Tunnel
 * start and stop are notifications instead: standaloneTrackTunnel registers the tunnel and returns
 * the closure that later unregisters it and reports its lifetime.
 */
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include "base/random_string.h"
#include "base/strip_port.h"
#include "base/utf8.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/config/standalone.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/plugin/standalone_plugin.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace sshtunnel {

namespace json = boost::json;

// Cleans text that a client or plugin controls, in a fixed order: repair the UTF-8, drop control
// characters, trim, then cut. The limit counts bytes, not characters. Controls are removed rather
// than replaced, so "a\tb" becomes "ab".
std::string sanitizeStandaloneValue(std::string_view text, std::size_t limit) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = base::utf8_sequence(text, i, cp);
    if (n == 0) {
      // An invalid byte becomes U+FFFD and the scan moves on by that one byte, so valid text right
      // after it is kept.
      clean += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // Only a one-byte sequence can be an ASCII control or DEL; the length test keeps longer
    // characters out of that comparison.
    if (!(n == 1 && (c < 0x20 || c == 0x7F))) clean.append(text.substr(i, n));
    i += n;
  }
  // Trim Unicode white space at both ends.
  std::size_t begin = 0;
  while (std::size_t len = base::unicode_space_at(clean, begin)) begin += len;
  // The end is found by scanning forward, because white space may be several bytes wide. It moves
  // only past non-space characters: for "a b  " it stops at 1, then at 3, and the trailing spaces
  // leave it there. Text that is all white space has begin at its size, so the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < clean.size();) {
    if (std::size_t len = base::unicode_space_at(clean, i)) {
      i += len;
      continue;
    }
    i += base::decode_utf8(clean, i).second;
    end = i;
  }
  clean = clean.substr(begin, end - begin);
  if (clean.size() > limit) clean.resize(limit);
  return clean;
}

// Builds the plugin's view of a forward from the forward, its context and its connection. Without
// a session in the context the identity stays default, and without a connection the remote
// address, client version and user do too. It reads everything at once, so callers can convert
// before they suspend.
standalonePluginTunnel standaloneTunnelFromPortForward(const ssh2::PortForward& pf, const std::string& protocol,
                                                       const std::string& endpoint) {
  standalonePluginTunnel t;
  t.ID = pf.TunnelID;
  if (const auto* session = authSessionFromContext(pf.Ctx.get())) t.Identity = session->Identity;
  t.Protocol = protocol;
  t.Endpoint = endpoint;
  t.RequestedAddress = sanitizeStandaloneValue(pf.ReqAddr, 253);
  t.RequestedPort = pf.ReqPort;
  t.ResolvedAddress = sanitizeStandaloneValue(pf.Addr, 253);
  t.ResolvedPort = pf.Port;
  if (pf.Conn) {
    t.RemoteIP = util::StripPort(pf.Conn->remote_address());
    t.ClientVersion = sanitizeStandaloneValue(pf.Conn->client_version(), 255);
    t.SSHUser = sanitizeStandaloneValue(pf.Conn->user(), 100);
  }
  t.StartedAt = pf.StartedAt;
  const ssh2::ProxyConfig proxy = ssh2::ProxyConfigFromContext(pf.Ctx.get());
  t.Proxy.HostHeader = proxy.HostHeader;
  t.Proxy.HTTPSOnly = proxy.HTTPSOnly;
  // Only the names of the added request headers are passed on; their values stay in the server.
  for (const auto& h : proxy.RequestHeaders) t.Proxy.RequestHeaderNames.push_back(h.Name);
  t.Proxy.RemovedRequestHeaders = proxy.RemoveRequestHeaders;
  return t;
}

// ---- Payloads --------------------------------------------------------------------------------------

std::string standaloneTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder.
  // Borrowing one second repairs it: -1.5 s gives secs -1 and frac -500000000, which become -2 and
  // 500000000, printed as 23:59:58.5.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    // A fraction of 120000000 is printed as ".120000000" and stripped to ".12". The fraction is
    // not zero here, so stripping stops at a digit before it reaches the point.
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// Falls back to the clock in nanoseconds when random bytes cannot be had, so an event still gets
// an id, though a predictable one.
std::string randomPluginEventID() {
  if (auto id = util::CryptoRandomHex(16)) return *id;
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

json::object standaloneIdentityJSON(const standalonePluginIdentity& identity) {
  json::object o;
  o["id"] = identity.ID;
  o["fingerprint"] = identity.Fingerprint;
  o["label"] = identity.Label;
  return o;
}

// The "proxy" object is present even when empty, while its own members appear only when set.
json::object standaloneTunnelJSON(const standalonePluginTunnel& t) {
  json::object o;
  o["id"] = t.ID;
  o["identity"] = standaloneIdentityJSON(t.Identity);
  o["protocol"] = t.Protocol;
  o["endpoint"] = t.Endpoint;
  o["requested_address"] = t.RequestedAddress;
  o["requested_port"] = t.RequestedPort;
  o["resolved_address"] = t.ResolvedAddress;
  o["resolved_port"] = t.ResolvedPort;
  o["remote_ip"] = t.RemoteIP;
  o["client_version"] = t.ClientVersion;
  o["ssh_user"] = t.SSHUser;
  o["started_at"] = standaloneTimestamp(t.StartedAt);
  json::object proxy;
  if (!t.Proxy.HostHeader.empty()) proxy["host_header"] = t.Proxy.HostHeader;
  if (t.Proxy.HTTPSOnly) proxy["https_only"] = true;
  auto names = [](const std::vector<std::string>& list) {
    json::array a;
    for (const auto& n : list) a.emplace_back(n);
    return a;
  };
  if (!t.Proxy.RequestHeaderNames.empty()) proxy["request_header_names"] = names(t.Proxy.RequestHeaderNames);
  if (!t.Proxy.RemovedRequestHeaders.empty()) proxy["removed_request_headers"] = names(t.Proxy.RemovedRequestHeaders);
  o["proxy"] = std::move(proxy);
  return o;
}

json::object standaloneTunnelEventJSON(const standalonePluginTunnel& tunnel, std::int64_t durationMS) {
  json::object o;
  o["event_id"] = randomPluginEventID();
  o["timestamp"] = standaloneTimestamp(std::chrono::system_clock::now());
  o["tunnel"] = standaloneTunnelJSON(tunnel);
  // Zero means no duration: checks and start events pass 0, and a tunnel that lived less than a
  // millisecond also has no "duration_ms".
  if (durationMS != 0) o["duration_ms"] = durationMS;
  return o;
}

// ---- Decisions -------------------------------------------------------------------------------------

namespace {

base::Error wrongType(std::string_view key, std::string_view want) {
  return base::Error("\"" + std::string(key) + "\" must be " + std::string(want));
}

// An absent key and a literal null both leave the output as it was; any other non-string is an
// error.
base::Result<void> decodeString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return wrongType(key, "a string");
  out = std::string(it->value().get_string());
  return {};
}

// Guards decideResult, so a subscription to a notification such as "tunnel.started" can never be
// sent as a request for a decision.
bool isCheckEvent(std::string_view event) {
  return event == "auth.check" || event == "tunnel.check" || event == "private-tcp.connect.check";
}

}  // namespace

// Reads the plugin's answer, ignoring unknown keys. Null gives a decision with Allow unset, which
// decideResult handles by the on-error policy rather than as a denial.
base::Result<standalonePluginDecision> decodeStandalonePluginDecision(const json::value& v) {
  standalonePluginDecision d;
  if (v.is_null()) return d;
  if (!v.is_object()) return base::Error("result must be an object");
  const json::object& o = v.get_object();
  if (auto it = o.find("allow"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) return wrongType("allow", "a boolean");
    d.Allow = it->value().get_bool();
  }
  if (auto r = decodeString(o, "reason", d.Reason); !r) return r.error();
  if (auto r = decodeString(o, "identity_id", d.IdentityID); !r) return r.error();
  if (auto r = decodeString(o, "label", d.Label); !r) return r.error();
  if (auto it = o.find("max_tunnels"); it != o.end() && !it->value().is_null()) {
    const json::value& m = it->value();
    // Boost.JSON keeps numbers with a fraction or exponent as doubles, so 5.0 is refused while 5
    // passes. The range is not judged here: a negative value decodes, and decideResult rejects it
    // for "auth.check".
    if (m.is_int64()) {
      d.MaxTunnels = m.get_int64();
    } else if (m.is_uint64() && m.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      d.MaxTunnels = static_cast<std::int64_t>(m.get_uint64());
    } else {
      return wrongType("max_tunnels", "an integer");
    }
  }
  return d;
}

// Common path of the three checks. The plugin and event are held by reference across the
// suspension, so the caller must keep the plugin's shared pointer and await this directly. An
// event that is not subscribed, or is not a check, returns the default outcome with no call and no
// metric.
boost::asio::awaitable<standaloneDecisionOutcome> decideResult(standalonePluginRuntime& plugin, const std::string& event,
                                                               json::value params) {
  const auto sub = plugin.subscription(event);
  if (!sub || !isCheckEvent(event)) co_return standaloneDecisionOutcome{};
  // The subscription sets the time limit, and the method is the event with a prefix: "auth.check"
  // calls "plugin.auth.check".
  auto reply = co_await plugin.call(std::chrono::milliseconds(sub->TimeoutMS), "plugin." + event, std::move(params));
  base::Result<standalonePluginDecision> decision =
      reply ? decodeStandalonePluginDecision(*reply) : base::Result<standalonePluginDecision>(reply.error());
  // Only decoding errors get this prefix; an error from the call itself keeps its own text for the
  // log.
  if (reply && !decision) decision = base::Error("decode plugin result: " + decision.error().message());
  if (decision && decision->Allow.has_value()) {
    if (*decision->Allow) {
      if (event == "auth.check") {
        const auto& id = decision->IdentityID;
        // The id must survive sanitising unchanged, so one with a control character or an outer
        // space is refused, not silently altered into a different identity. This refusal holds
        // whatever the on-error policy says.
        const bool badIdentity = id.size() > 200 || sanitizeStandaloneValue(id, 200) != id;
        const bool badLimit = decision->MaxTunnels < 0 || decision->MaxTunnels > 1'000'000;
        if (badIdentity || badLimit) co_return standaloneDecisionOutcome{false, "invalid plugin identity or tunnel limit", {}};
      }
      metrics::standalonePluginCalls().Inc({event, "allowed"});
      co_return standaloneDecisionOutcome{true, "", std::move(*decision)};
    }
    metrics::standalonePluginCalls().Inc({event, "denied"});
    co_return standaloneDecisionOutcome{false, sanitizeStandaloneValue(decision->Reason, 200), {}};
  }
  metrics::standalonePluginCalls().Inc({event, "error"});
  if (!decision) {
    logging::warn("Standalone plugin decision failed",
                  {{"event", event}, {"onError", sub->OnError}, {"err", decision.error()}});
  } else {
    logging::warn("Standalone plugin decision missing allow", {{"event", event}, {"onError", sub->OnError}});
  }
  // Reached when the call failed, the reply did not decode or "allow" was missing. Only the exact
  // policy "allow" lets the request through; any other value denies. The decision is left empty,
  // so nothing from a bad reply is used.
  co_return standaloneDecisionOutcome{sub->OnError == "allow", "plugin unavailable", {}};
}

namespace {

// Shared by the login and private-connect checks. The user name and client version come from the
// client, so they are sanitised here and callers pass them raw.
json::object authParams(const standalonePluginIdentity& identity, const std::string& remoteIP, const std::string& user,
                        const std::string& clientVersion, const std::string& publicKey, bool authorizedKey) {
  json::object o;
  o["event_id"] = randomPluginEventID();
  o["timestamp"] = standaloneTimestamp(std::chrono::system_clock::now());
  o["identity"] = standaloneIdentityJSON(identity);
  o["remote_ip"] = remoteIP;
  o["ssh_user"] = sanitizeStandaloneValue(user, 100);
  o["client_version"] = sanitizeStandaloneValue(clientVersion, 255);
  o["public_key"] = publicKey;
  o["authorized_key"] = authorizedKey;
  return o;
}

}  // namespace

// Returns either the session to attach to the connection or the reason for refusal. The key
// lookup, the auth mode and the plugin's answer each have a say, and the plugin can override the
// identity, the label and the tunnel limit.
boost::asio::awaitable<std::variant<standaloneAuthSession, std::string>> standalonePluginCheckAuth(
    const std::string& fingerprint, const standaloneAuthFacts& facts) {
  auto identity = standaloneIdentityForFingerprint(fingerprint);
  if (fingerprint.empty()) co_return std::string("verified public key missing");
  standaloneAuthSession session;
  // The prefix keeps ids derived from fingerprints apart from those the plugin assigns: a plugin
  // id "alice" becomes "plugin:alice" and cannot equal a "standalone:" one.
  session.Identity.ID = "standalone:" + fingerprint;
  session.Identity.Fingerprint = fingerprint;
  session.Identity.Label = identity && !identity->Label.empty() ? identity->Label : fingerprint;
  session.MaxTunnels = 0;

  auto plugin = currentStandalonePlugin();
  if (!plugin) {
    // In "plugin" mode a missing plugin refuses everyone, even a key that the lookup knows.
    if (settings().auth_mode == "plugin") co_return std::string("authentication plugin unavailable");
    if (!identity) co_return std::string("public key is no longer authorized");
    co_return session;
  }
  auto params = authParams(session.Identity, facts.remoteIP, facts.user, facts.clientVersion, facts.publicKey,
                           identity.has_value());
  auto outcome = co_await decideResult(*plugin, "auth.check", std::move(params));
  if (!outcome.allowed) co_return std::move(outcome.reason);
  // Looks the key up again because it may have been withdrawn while the plugin was answering.
  // Unless the plugin owns authentication, its approval cannot admit a key that the lookup does
  // not know.
  if (!standalonePluginOwnsAuth(plugin.get()) && !standaloneIdentityForFingerprint(fingerprint)) {
    co_return std::string("public key is no longer authorized");
  }
  const auto& d = outcome.decision;
  // Empty values keep the defaults set above, so a plugin may answer with "allow" alone.
  if (!d.IdentityID.empty()) session.Identity.ID = "plugin:" + d.IdentityID;
  if (!d.Label.empty()) session.Identity.Label = sanitizeStandaloneValue(d.Label, 200);
  session.MaxTunnels = d.MaxTunnels;
  co_return session;
}

boost::asio::awaitable<standaloneDecision> standalonePluginCheckTunnel(const ssh2::PortForward& pf,
                                                                       const std::string& protocol,
                                                                       const std::string& endpoint) {
  auto plugin = currentStandalonePlugin();
  if (!plugin) co_return standaloneDecision{};
  auto event = standaloneTunnelEventJSON(standaloneTunnelFromPortForward(pf, protocol, endpoint), 0);
  auto outcome = co_await decideResult(*plugin, "tunnel.check", std::move(event));
  co_return standaloneDecision{outcome.allowed, std::move(outcome.reason)};
}

boost::asio::awaitable<standaloneDecision> standalonePluginCheckPrivateConnect(const async::Context& connectingCtx,
                                                                               const ssh::ConnectionService& conn,
                                                                               const ssh2::PortForward& target) {
  // Tested before the identity, so a missing session is a reason to refuse only when there is a
  // plugin to ask.
  auto plugin = currentStandalonePlugin();
  if (!plugin) co_return standaloneDecision{};
  auto connector = standalonePrivateConnectorOf(connectingCtx, conn);
  if (!connector) co_return standaloneDecision{false, "authenticated identity missing"};
  co_return co_await standalonePluginCheckPrivateConnectFrom(*connector, target);
}

// Gathers the connecting side's facts so that the check can run from them alone, without the
// context or the connection. Yields nothing when the context has no authenticated session.
std::optional<standalonePrivateConnector> standalonePrivateConnectorOf(const async::Context& connectingCtx,
                                                                        const ssh::ConnectionService& conn) {
  const auto* session = authSessionFromContext(&connectingCtx);
  if (!session) return std::nullopt;
  return standalonePrivateConnector{session->Identity, util::StripPort(conn.remote_address()), conn.user(),
                                    conn.client_version()};
}

boost::asio::awaitable<standaloneDecision> standalonePluginCheckPrivateConnectFrom(
    const standalonePrivateConnector& connector, const ssh2::PortForward& target) {
  // Fetches the current plugin itself, since callers may come here directly with a connector
  // gathered earlier.
  auto plugin = currentStandalonePlugin();
  if (!plugin) co_return standaloneDecision{};
  // This check has no key to present, hence the empty public key and the false flag; the
  // connecting identity carries that information.
  auto params = authParams(connector.Identity, connector.RemoteIP, connector.User, connector.ClientVersion, "", false);
  params["tunnel"] = standaloneTunnelJSON(standaloneTunnelFromPortForward(
      target, "private-tcp", target.Addr + ":" + std::to_string(target.Port)));
  auto outcome = co_await decideResult(*plugin, "private-tcp.connect.check", std::move(params));
  co_return standaloneDecision{outcome.allowed, std::move(outcome.reason)};
}

// Call once the forward has started, and run the returned closure when it ends. The forward's
// Traffic must not be null, and the registry must outlive the closure, which holds it by
// reference.
std::function<void()> standaloneTrackTunnel(standaloneTunnelRegistry& registry, const ssh2::PortForward& pf,
                                            const std::string& protocol, const std::string& endpoint) {
  // The kind is settled now that the forward has started: its traffic joins that kind's totals from here.
  pf.Traffic->setKind(protocol);
  standaloneTunnelRecord record{standaloneTunnelFromPortForward(pf, protocol, endpoint), pf.Cancel, pf.Traffic};
  const std::string id = record.Tunnel.ID;
  // Copied before the record is moved into the registry, because the start event still needs it.
  const standalonePluginTunnel tunnel = record.Tunnel;
  registry.add(std::move(record));
  if (auto plugin = currentStandalonePlugin(); plugin && plugin->subscribes("tunnel.started")) {
    plugin->notify("plugin.tunnel.started", standaloneTunnelEventJSON(tunnel, 0));
  }
  // std::function needs a copyable target and a once_flag cannot be copied, so the flag is shared.
  // All copies of the closure together remove the tunnel and report its end at most once.
  auto once = std::make_shared<std::once_flag>();
  return [&registry, once, id] {
    std::call_once(*once, [&] {
      auto removed = registry.remove(id);
      // If the registry no longer has the tunnel, no stop event is sent.
      if (!removed) return;
      // Fetched anew, since a reload may have replaced the plugin in the meantime; the stop event
      // can reach a plugin that never saw the start.
      auto plugin = currentStandalonePlugin();
      if (!plugin || !plugin->subscribes("tunnel.stopped")) return;
      const auto lived = std::chrono::system_clock::now() - removed->Tunnel.StartedAt;
      // A clock stepped back must not give a negative duration.
      const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(lived).count());
      plugin->notify("plugin.tunnel.stopped", standaloneTunnelEventJSON(removed->Tunnel, ms));
    });
  };
}

// Tells the client why it was refused, ignoring a failed write. Sanitising removes the escape byte
// and line breaks, so a plugin's reason stays on one line and cannot send terminal control
// sequences. A reason that is empty after cleaning gets a general text.
void writeStandalonePluginDenial(SessionWriter* w, std::string_view reason) {
  if (!w) return;
  std::string clean = sanitizeStandaloneValue(reason, 200);
  if (clean.empty()) clean = "request denied by the instance policy";
  (void)w->Write("Zelvio plugin denied the request: " + clean + "\r\n");
}

}  // namespace sshtunnel
