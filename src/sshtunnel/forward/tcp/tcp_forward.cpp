// The public TCP kind of forward: the plugin's decision, the listener, the answer and the user's line.
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/forward/tcp/forward.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/session/connection_context.h"

namespace sshtunnel {

namespace {

boost::asio::awaitable<ForwardResult> handleTCPForwardImpl(std::shared_ptr<ssh2::PortForward> pf,
                                                           std::shared_ptr<SessionWriter> w) {
  const User* user = userFromContext(pf->Ctx.get());
  const std::string domain = settings().user_content_domain;
  auto decision = co_await standalonePluginCheckTunnel(*pf, "tcp", domain + ":" + std::to_string(pf->Port));
  if (!decision.allowed) {
    (void)pf->Reply(false);
    writeStandalonePluginDenial(w.get(), decision.reason);
    co_return std::nullopt;
  }
  if (!tcp::TCPForward(pf)) {
    (void)pf->Reply(false);
    co_return std::nullopt;
  }
  (void)pf->Reply(true, ssh2::uint32Payload(pf->Port));
  auto stop = standaloneTrackTunnel(*pf, "tcp", domain + ":" + std::to_string(pf->Port));
  writeColoured(*w, logging::Green, "Forwarding TCP connections from " + domain + ":" + std::to_string(pf->Port) + "\r\n");
  logging::info("TCP forwarding started", {{"pf.Port", pf->Port},
                                           {"pf.Conn.RemoteAddr", pf->Conn->remote_address()},
                                           {"user.Email", user ? user->Email : std::string()}});
  async::Completion done;
  pf->Ctx->after_func([port = pf->Port, stop, done]() mutable {
    logging::debug("TCP forwarding ended", {{"pf.Port", port}});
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
