#include "sshtunnel/session/connection_context.h"

namespace sshtunnel {

std::shared_ptr<async::Context> newConnectionContext(const standaloneAuthSession& session) {
  User user{session.Identity.ID, session.Identity.Label, session.Identity.Label};
  auto ctx = async::Context::with_cancel(async::Context::background());
  ctx = async::Context::with_value<CtxKeyUser>(ctx, std::move(user));
  ctx = async::Context::with_value<standaloneAuthContextKey>(ctx, session);
  return async::Context::with_value<proxyOptionsKey>(ctx, std::make_shared<ssh2::ProxyOptions>());
}

}  // namespace sshtunnel
