// The channel and global-request service of one authenticated connection: remote-forward requests become
// PortForward records, cancels and keep-alives are answered, session channels are served (their command
// line configures the proxy options), and every other channel is handed on unanswered.
#pragma once

#include "async/bounded_queue.h"
#include "async/context.h"
#include "ssh/connection.h"
#include "sshtunnel/session/port_forward.h"
#include "sshtunnel/session/session.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sshtunnel::ssh2 {

// Each queue holds one element and is closed by its producer when it ends.
struct ServiceQueues {
  std::shared_ptr<async::BoundedQueue<std::shared_ptr<Session>>> sessions;
  std::shared_ptr<async::BoundedQueue<std::shared_ptr<PortForward>>> forwards;
  std::shared_ptr<async::BoundedQueue<ssh::NewChannel>> others;
};

// Serves the connection's new channels and global requests in the background. Every PortForward's context
// is a child of ctx; a session offer gives up when ctx ends.
// `listForwards` gives the text a "--list" session shows (the identity's live forwards).
ServiceQueues ServiceChans(std::shared_ptr<async::Context> ctx, std::shared_ptr<ssh::ConnectionService> conn,
                           std::function<std::string()> listForwards = {});

// The connection's live forwards, in creation order; it exists to resolve "cancel-tcpip-forward".
class ForwardList {
 public:
  void add(std::shared_ptr<PortForward> pf);
  void remove(const PortForward* pf);
  // The first record whose ReqAddr equals addr byte for byte and whose current Port equals port.
  std::shared_ptr<PortForward> find(std::string_view addr, std::uint32_t port) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PortForward>> list_;
};

// The "tcpip-forward"/"cancel-tcpip-forward" payload; fields that do not decode stay empty or zero.
struct channelForwardMsg {
  std::string ReqAddr;
  std::uint32_t Port = 0;
};
channelForwardMsg decodeChannelForwardMsg(std::string_view payload);

}  // namespace sshtunnel::ssh2
