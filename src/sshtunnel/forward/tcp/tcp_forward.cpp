// The public TCP kind of forward: the plugin's decision, the port's holder, the listener, the answer and the
// user's line.
#include "async/task.h"
#include "base/fill.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/forward/takeover.h"
#include "sshtunnel/forward/tcp/forward.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace sshtunnel {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Why a public port was refused, so that the user learns more than "remote port forwarding failed".
constexpr std::string_view kPortTakenText = "Port %s is already taken. Choose another, or 0 for any free port.\r\n";
constexpr std::string_view kPortFailedText = "Port %s could not be opened: %s\r\n";

// The longest wait for a taken-over forward's listener to close. The close is one action posted to the old
// connection's strand, so this is reached only when that strand is stuck; the bind then finds the port in
// use and the request is refused as taken.
constexpr std::chrono::seconds kListenerCloseWait{3};

std::string portKey(std::uint32_t port) { return std::to_string(port); }

// Waits until the old holder's port is free (`closed`: its listener closed, or it ended without one), or the
// forward waiting (`ctx`) ends, or the bound above has passed.
asio::awaitable<void> waitForPort(async::Completion closed, std::shared_ptr<async::Context> ctx) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kListenerCloseWait);
  (void)co_await (closed.async_wait(async::use_tuple) || ctx->async_wait(async::use_tuple) ||
                  deadline.async_wait(async::use_tuple));
}

// pf leaves the port table without having listened. Whoever takes the port from pf must still wait for the
// listener of the forward pf took it from, if any.
void giveBackPort(ForwardState& state, const std::shared_ptr<ssh2::PortForward>& pf,
                  const std::shared_ptr<ssh2::PortForward>& takenFrom) {
  state.publicPorts.DeleteIf(portKey(pf->Port), pf.get());
  if (takenFrom) {
    takenFrom->ListenerClosed.after_func([closed = pf->ListenerClosed]() mutable { closed.fire(); });
  } else {
    pf->ListenerClosed.fire();
  }
}

}  // namespace

boost::asio::awaitable<ForwardResult> handleTCPForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                       std::shared_ptr<SessionWriter> w) {
  const User* user = userFromContext(pf->Ctx.get());
  const std::string domain = settings().user_content_domain;
  // A port its last holder let go of moments ago is still that holder's, unless this is that holder again.
  const std::string identity = forwardIdentity(*pf);
  if (pf->Port != 0 && nameKeptForAnother(state.releasedNames, portNameKey(pf->Port), identity)) {
    (void)pf->Reply(false);
    writeColoured(*w, logging::Red, base::Fill(kPortTakenText, {std::to_string(pf->Port)}));
    co_return std::nullopt;
  }
  // A port another connection of this identity listens on may be taken over from it.
  const auto takenFrom = tcp::portTakeoverTarget(state, *pf);
  auto decision = co_await standalonePluginCheckTunnel(*pf, "tcp", domain + ":" + std::to_string(pf->Port));
  if (!decision.allowed) {
    (void)pf->Reply(false);
    writeStandalonePluginDenial(w.get(), decision.reason);
    co_return std::nullopt;
  }
  // A given port is claimed before the bind, so that of two requests taking it over one wins, and the
  // winner binds only once the old listener is closed.
  const bool givenPort = pf->Port != 0;
  if (givenPort) {
    if (!claimOrTakeOver(state.publicPorts, portKey(pf->Port), takenFrom, pf)) {
      (void)pf->Reply(false);
      writeColoured(*w, logging::Red, base::Fill(kPortTakenText, {std::to_string(pf->Port)}));
      co_return std::nullopt;
    }
    if (takenFrom) {
      auto oldListenerClosed = takenFrom->ListenerClosed;
      co_await waitForPort(oldListenerClosed, pf->Ctx);
      // Ended meanwhile (its connection closed, or taken over in turn): the client is gone or has been told.
      if (pf->Ctx->done()) {
        giveBackPort(state, pf, takenFrom);
        (void)pf->Reply(false);
        co_return std::nullopt;
      }
    }
  }
  if (auto listening = tcp::TCPForward(pf, state.releasedNames); !listening) {
    if (givenPort) giveBackPort(state, pf, takenFrom);
    (void)pf->Reply(false);
    const auto& err = listening.error();
    const bool inUse = err.code() == boost::asio::error::address_in_use;
    writeColoured(*w, logging::Red, inUse ? base::Fill(kPortTakenText, {std::to_string(pf->Port)})
                                          : base::Fill(kPortFailedText, {std::to_string(pf->Port), err.message()}));
    co_return std::nullopt;
  }
  // The system picked a port no forward listens on; only a takeover that has closed the old listener and
  // not yet bound could hold it here, and then this forward is simply not found by takeovers.
  if (!givenPort) (void)state.publicPorts.Claim(portKey(pf->Port), pf);
  (void)pf->Reply(true, ssh2::uint32Payload(pf->Port));
  auto stop = standaloneTrackTunnel(state.tunnels.registry, *pf, "tcp", domain + ":" + std::to_string(pf->Port));
  writeColoured(*w, logging::Green, "Forwarding TCP connections from " + domain + ":" + std::to_string(pf->Port) + "\r\n");
  logging::info("TCP forwarding started", {{"pf.Port", pf->Port},
                                           {"pf.Conn.RemoteAddr", pf->Conn->remote_address()},
                                           {"user.Email", user ? user->Email : std::string()}});
  async::Completion done;
  // The record is held weakly, as by an HTTP forward's end: the port table and the listener keep it alive.
  pf->Ctx->after_func([&state, weak = std::weak_ptr<ssh2::PortForward>(pf), port = pf->Port, identity,
                       connection = std::weak_ptr<ssh::ConnectionService>(pf->Conn), stop, done]() mutable {
    logging::debug("TCP forwarding ended", {{"pf.Port", port}});
    const std::string key = portKey(port);
    bool takenOver = false;
    if (auto record = weak.lock()) {
      state.publicPorts.DeleteIf(key, record.get());
      takenOver = record->TakenOver;
    }
    // A dropped holder's port is kept for it a while, unless a takeover gave it to another connection.
    if (!takenOver && endedWithItsConnection(connection) && !state.publicPorts.Get(key)) {
      keepReleasedName(state.releasedNames, portNameKey(port), identity);
    }
    stop();
    done.fire();
  });
  co_return done;
}

namespace tcp {

std::shared_ptr<ssh2::PortForward> portTakeoverTarget(ForwardState& state, const ssh2::PortForward& pf) {
  return pf.Port != 0 ? takeoverCandidate(state.publicPorts, portKey(pf.Port), pf) : nullptr;
}

}  // namespace tcp

}  // namespace sshtunnel
