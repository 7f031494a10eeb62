// The public TCP kind of forward: the plugin's decision, the listener, the answer and the user's line.
#include "base/fill.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/forward/tcp/forward.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/error.hpp>

namespace sshtunnel {

namespace {

// Why a public port was refused, so that the user learns more than "remote port forwarding failed".
constexpr std::string_view kPortTakenText = "Port %s is already taken. Choose another, or 0 for any free port.\r\n";
constexpr std::string_view kPortFailedText = "Port %s could not be opened: %s\r\n";

boost::asio::awaitable<ForwardResult> handleTCPForwardImpl(std::shared_ptr<ssh2::PortForward> pf,
                                                           std::shared_ptr<SessionWriter> w) {
  const User* user = userFromContext(pf->Ctx.get());
  const std::string domain = settings().user_content_domain;
  // A port its last holder let go of moments ago is still that holder's, unless this is that holder again.
  const std::string identity = forwardIdentity(*pf);
  if (pf->Port != 0 && nameKeptForAnother(portNameKey(pf->Port), identity)) {
    (void)pf->Reply(false);
    writeColoured(*w, logging::Red, base::Fill(kPortTakenText, {std::to_string(pf->Port)}));
    co_return std::nullopt;
  }
  auto decision = co_await standalonePluginCheckTunnel(*pf, "tcp", domain + ":" + std::to_string(pf->Port));
  if (!decision.allowed) {
    (void)pf->Reply(false);
    writeStandalonePluginDenial(w.get(), decision.reason);
    co_return std::nullopt;
  }
  if (auto listening = tcp::TCPForward(pf); !listening) {
    (void)pf->Reply(false);
    const auto& err = listening.error();
    const bool inUse = err.code() == boost::asio::error::address_in_use;
    writeColoured(*w, logging::Red, inUse ? base::Fill(kPortTakenText, {std::to_string(pf->Port)})
                                          : base::Fill(kPortFailedText, {std::to_string(pf->Port), err.message()}));
    co_return std::nullopt;
  }
  (void)pf->Reply(true, ssh2::uint32Payload(pf->Port));
  auto stop = standaloneTrackTunnel(*pf, "tcp", domain + ":" + std::to_string(pf->Port));
  writeColoured(*w, logging::Green, "Forwarding TCP connections from " + domain + ":" + std::to_string(pf->Port) + "\r\n");
  logging::info("TCP forwarding started", {{"pf.Port", pf->Port},
                                           {"pf.Conn.RemoteAddr", pf->Conn->remote_address()},
                                           {"user.Email", user ? user->Email : std::string()}});
  async::Completion done;
  pf->Ctx->after_func([port = pf->Port, identity, connection = std::weak_ptr<ssh::ConnectionService>(pf->Conn), stop,
                       done]() mutable {
    logging::debug("TCP forwarding ended", {{"pf.Port", port}});
    if (endedWithItsConnection(connection)) keepReleasedName(portNameKey(port), identity);
    stop();
    done.fire();
  });
  co_return done;
}

}  // namespace

KindForwardHandler& handleTCPForward() {
  static KindForwardHandler handler = handleTCPForwardImpl;
  return handler;
}

}  // namespace sshtunnel
