// The forward handlers: process-wide replaceable function values, so that tests and later kinds can
// substitute them. Each takes the forward's record and the connection's session writer, answers the
// "tcpip-forward" request exactly once (through PortForward::Reply) and returns the completion that fires
// when the forward has ended, or nothing when it did not start.
#pragma once

#include "async/completion.h"
#include "sshtunnel/session/port_forward.h"
#include "sshtunnel/session/session_writer.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sshtunnel {

using ForwardResult = std::optional<async::Completion>;

// The entry point (forward policy) and the HTTP kind also take the fingerprints of the public keys the
// client offered during authentication.
using PortForwardHandler = std::function<boost::asio::awaitable<ForwardResult>(
    std::shared_ptr<ssh2::PortForward> pf, std::shared_ptr<SessionWriter> w, std::vector<std::string> offeredKeyFingerprints)>;
using KindForwardHandler = std::function<boost::asio::awaitable<ForwardResult>(std::shared_ptr<ssh2::PortForward> pf,
                                                                                std::shared_ptr<SessionWriter> w)>;

PortForwardHandler& handlePortForward();
PortForwardHandler& handleHTTPForward();
KindForwardHandler& handleTCPForward();
KindForwardHandler& handlePrivateTCPForward();

}  // namespace sshtunnel
