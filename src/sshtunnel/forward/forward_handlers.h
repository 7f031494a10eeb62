// The forward handlers. Each takes the server's forward state (forward_state.h), the forward's record and the
// connection's session writer, answers the "tcpip-forward" request exactly once (through PortForward::Reply)
// and returns the completion that fires when the forward has ended, or nothing when it did not start. The
// kinds' handlers are values in ForwardState::handlers, so that tests and later kinds can substitute them.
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

struct ForwardState;

using ForwardResult = std::optional<async::Completion>;

// The entry point (forward policy) and the HTTP kind also take the fingerprints of the public keys the
// client offered during authentication.
using PortForwardHandler = std::function<boost::asio::awaitable<ForwardResult>(
    ForwardState& state, std::shared_ptr<ssh2::PortForward> pf, std::shared_ptr<SessionWriter> w,
    std::vector<std::string> offeredKeyFingerprints)>;
using KindForwardHandler = std::function<boost::asio::awaitable<ForwardResult>(
    ForwardState& state, std::shared_ptr<ssh2::PortForward> pf, std::shared_ptr<SessionWriter> w)>;

// The forward policy: the server-wide cap, the identity's reservation, then the kind from state.handlers.
boost::asio::awaitable<ForwardResult> handlePortForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                        std::shared_ptr<SessionWriter> w,
                                                        std::vector<std::string> offeredKeyFingerprints);
// The kinds.
boost::asio::awaitable<ForwardResult> handleHTTPForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                        std::shared_ptr<SessionWriter> w,
                                                        std::vector<std::string> offeredKeyFingerprints);
boost::asio::awaitable<ForwardResult> handleTCPForward(ForwardState& state, std::shared_ptr<ssh2::PortForward> pf,
                                                       std::shared_ptr<SessionWriter> w);
boost::asio::awaitable<ForwardResult> handlePrivateTCPForward(ForwardState& state,
                                                              std::shared_ptr<ssh2::PortForward> pf,
                                                              std::shared_ptr<SessionWriter> w);

}  // namespace sshtunnel
