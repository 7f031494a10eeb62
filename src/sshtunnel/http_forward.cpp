// Placeholder until the HTTP kind lands: every HTTP forward request is refused without a message.
#include "sshtunnel/forward_handlers.h"

namespace sshtunnel {

namespace {
boost::asio::awaitable<ForwardResult> refuseHTTPForward(std::shared_ptr<ssh2::PortForward> pf,
                                                        std::shared_ptr<SessionWriter>, std::vector<std::string>) {
  (void)pf->Reply(false);
  co_return std::nullopt;
}
}  // namespace

PortForwardHandler& handleHTTPForward() {
  static PortForwardHandler handler = refuseHTTPForward;
  return handler;
}

}  // namespace sshtunnel
