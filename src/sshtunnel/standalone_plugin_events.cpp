/*
 * Turns a port forward into a plain description and keeps it in the live-tunnel registry until the
 * stop function is called. standaloneTrackTunnel builds the description, adds it together with the
 * forward's cancel function and returns that stop function, which the caller has to keep.
 * Addresses, client version, user name and denial reason pass through sanitizeStandaloneValue
 * first. Both checks complete at once with the default decision, which allows.
 */
#include "sshtunnel/standalone_plugin_events.h"

#include "base/utf8.h"
#include "sshtunnel/connection_context.h"
#include "sshtunnel/standalone_plugin.h"
#include "sshtunnel/util/strip_port.h"

#include <memory>

namespace sshtunnel {

// Cleans first and trims afterwards, so white space that was hidden behind a dropped control
// character goes too: "\x01 ab \n" becomes " ab " and then "ab". Inside the text a control
// character vanishes without a substitute, so "a\tb" becomes "ab".
std::string sanitizeStandaloneValue(std::string_view text, std::size_t limit) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = base::utf8_sequence(text, i, cp);
    if (n == 0) {
      // Stepping a single byte lets decoding pick up again at the next valid sequence. Each bad
      // byte grows to three, so the result can be longer than the input before the cut.
      clean += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!(n == 1 && (c < 0x20 || c == 0x7F))) clean.append(text.substr(i, n));
    i += n;
  }
  // Trim Unicode white space at both ends.
  std::size_t begin = 0;
  while (std::size_t len = base::unicode_space_at(clean, begin)) begin += len;
  // `end` moves only past characters that are not white space, so inner gaps stay and the trailing
  // run is left out. For " a b  " begin is 1 and end goes to 2, then 4, which gives "a b".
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
  // Without a connection these three fields stay empty, just as Identity does without an
  // authenticated session.
  if (pf.Conn) {
    t.RemoteIP = util::StripPort(pf.Conn->remote_address());
    t.ClientVersion = sanitizeStandaloneValue(pf.Conn->client_version(), 255);
    t.SSHUser = sanitizeStandaloneValue(pf.Conn->user(), 100);
  }
  t.StartedAt = pf.StartedAt;
  const ssh2::ProxyConfig proxy = ssh2::ProxyConfigFromContext(pf.Ctx.get());
  t.Proxy.HostHeader = proxy.HostHeader;
  t.Proxy.HTTPSOnly = proxy.HTTPSOnly;
  for (const auto& h : proxy.RequestHeaders) t.Proxy.RequestHeaderNames.push_back(h.Name);
  t.Proxy.RemovedRequestHeaders = proxy.RemoveRequestHeaders;
  return t;
}

boost::asio::awaitable<standaloneDecision> standalonePluginCheckTunnel(const ssh2::PortForward&, const std::string&,
                                                                       const std::string&) {
  // The plugin bridge decides here once plugin processes are supported; without a plugin every tunnel is
  // allowed.
  co_return standaloneDecision{};
}

boost::asio::awaitable<standaloneDecision> standalonePluginCheckPrivateConnect(const async::Context&,
                                                                               const ssh::ConnectionService&,
                                                                               const ssh2::PortForward&) {
  co_return standaloneDecision{};
}

std::function<void()> standaloneTrackTunnel(const ssh2::PortForward& pf, const std::string& protocol,
                                            const std::string& endpoint) {
  standaloneTunnelRecord record{standaloneTunnelFromPortForward(pf, protocol, endpoint), pf.Cancel};
  const std::string id = record.Tunnel.ID;
  tunnelRegistry().add(std::move(record));
  // A once_flag can be neither copied nor moved, while std::function needs a copyable callable, so
  // copies of the stop function share one flag. A repeated call therefore cannot remove a later
  // record with the same id.
  auto once = std::make_shared<std::once_flag>();
  return [once, id] { std::call_once(*once, [&] { tunnelRegistry().remove(id); }); };
}

void writeStandalonePluginDenial(SessionWriter* w, std::string_view reason) {
  if (!w) return;
  std::string clean = sanitizeStandaloneValue(reason, 200);
  // Tested after cleaning, so a reason made up only of white space or control characters also gets
  // the default text.
  if (clean.empty()) clean = "request denied by the instance policy";
  (void)w->Write("Zelvio plugin denied the request: " + clean + "\r\n");
}

}  // namespace sshtunnel
