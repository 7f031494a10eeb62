// Public TCP forwards: a listener on every interface for the forward's port, and each accepted connection
// carried through its own "forwarded-tcpip" channel to the SSH client.
#pragma once

#include "base/error.h"
#include "sshtunnel/forward/forward_handlers.h"
#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/forward/name_reservations.h"
#include "sshtunnel/session/port_forward.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace sshtunnel::tcp {

namespace asio = boost::asio;

// A public connection is closed when its client has sent nothing, or a write to it has been blocked, for
// this long.
inline constexpr std::chrono::minutes kConnTimeout{20};

// The forward whose public port this request would take over (ForwardState::publicPorts, where a forward
// asking for a given port claims it before it binds, one on port 0 after the system picked its port), or
// null.
std::shared_ptr<ssh2::PortForward> portTakeoverTarget(ForwardState& state, const ssh2::PortForward& pf);

// Listens on ":<pf->Port>" and serves until the forward's context ends. A port of 0 is replaced by the
// bound port, never one `kept` keeps for another identity. Returns the listener's address text.
// pf->ListenerClosed fires once the listener is closed.
base::Result<std::string> TCPForward(const std::shared_ptr<ssh2::PortForward>& pf, NameReservations& kept);

base::Result<std::string> listenAndForward(const std::string& network, const std::string& address,
                                           const std::shared_ptr<ssh2::PortForward>& pf, NameReservations& kept);

}  // namespace sshtunnel::tcp
