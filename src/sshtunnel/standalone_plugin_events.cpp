#include "sshtunnel/standalone_plugin_events.h"

#include "sshtunnel/connection_context.h"
#include "sshtunnel/standalone_plugin.h"
#include "sshtunnel/util/strip_port.h"

#include <memory>

namespace sshtunnel {

namespace {

// Length of the UTF-8 sequence starting at s[i] when it is valid (shortest form, no surrogates, at most
// U+10FFFF), else 0.
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool isSpaceAt(std::string_view s, std::size_t i, std::size_t& len) {
  // ASCII white space (controls are already gone, so only the space itself), and the Unicode spaces
  // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ') {
    len = 1;
    return true;
  }
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  static constexpr std::string_view k2[] = {"\xC2\x85", "\xC2\xA0"};
  for (auto seq : k2) {
    if (at(seq)) {
      len = 2;
      return true;
    }
  }
  if (at("\xE1\x9A\x80") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9") || at("\xE2\x80\xAF") || at("\xE2\x81\x9F") ||
      at("\xE3\x80\x80")) {
    len = 3;
    return true;
  }
  if (i + 2 < s.size() && s.substr(i, 2) == "\xE2\x80" && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    len = 3;
    return true;
  }
  return false;
}

}  // namespace

std::string sanitizeStandaloneValue(std::string_view text, std::size_t limit) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = validSequence(text, i);
    if (n == 0) {
      clean += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!(n == 1 && (c < 0x20 || c == 0x7F))) clean.append(text.substr(i, n));
    i += n;
  }
  // Trim Unicode white space at both ends.
  std::size_t begin = 0, len = 0;
  while (begin < clean.size() && isSpaceAt(clean, begin, len)) begin += len;
  std::size_t end = begin;
  for (std::size_t i = begin; i < clean.size();) {
    if (isSpaceAt(clean, i, len)) {
      i += len;
      continue;
    }
    i += std::max<std::size_t>(1, validSequence(clean, i));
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
  auto once = std::make_shared<std::once_flag>();
  return [once, id] { std::call_once(*once, [&] { tunnelRegistry().remove(id); }); };
}

void writeStandalonePluginDenial(SessionWriter* w, std::string_view reason) {
  if (!w) return;
  std::string clean = sanitizeStandaloneValue(reason, 200);
  if (clean.empty()) clean = "request denied by the instance policy";
  (void)w->Write("Zelvio plugin denied the request: " + clean + "\r\n");
}

}  // namespace sshtunnel
