// The life of one authenticated SSH connection: the connection context, the channel service, forwards
// handed to the forward policy one at a time, the user's session and its keys, "direct-tcpip" channels to
// private aliases, and the timers that close connections with nothing to do.
#pragma once

#include "async/completion.h"
#include "ssh/connection.h"
#include "ssh/server.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/tunnels/registry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sshtunnel {

// Returns once the connection has ended. A session without an identity is refused. Its forwards and
// direct-tcpip channels act on `forwards`, which outlives the connection.
boost::asio::awaitable<void> handleSSHConn(ForwardState& forwards, std::unique_ptr<ssh::Connection> conn,
                                           std::vector<std::string> offeredKeyFingerprints,
                                           standaloneAuthSession session);

// The keys typed in the session: Enter answers with a new line, Ctrl-C closes the session channel.
class BufferedSessionWriter;
boost::asio::awaitable<void> inputLoop(std::shared_ptr<ssh::Channel> session, std::shared_ptr<BufferedSessionWriter> w);

// Closes a connection once it has had no use (forward or direct-tcpip connection) for `timeout` after its
// last use ended. A zero or negative timeout never closes.
class sshConnectionUseTracker : public std::enable_shared_from_this<sshConnectionUseTracker> {
 public:
  sshConnectionUseTracker(std::shared_ptr<ssh::ConnectionService> conn, std::chrono::nanoseconds timeout)
      : conn_(std::move(conn)), timeout_(timeout) {}

  void track(std::optional<async::Completion> done);
  void finished();
  void stop();

  int active() const {
    std::lock_guard lock(mu_);
    return active_;
  }

 private:
  std::shared_ptr<ssh::ConnectionService> conn_;
  const std::chrono::nanoseconds timeout_;
  mutable std::mutex mu_;
  int active_ = 0;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  bool stopped_ = false;
};

}  // namespace sshtunnel
