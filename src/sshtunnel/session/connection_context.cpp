/*
 * Builds a connection's context by adding one keyed value after another to a cancellable root.
 */
#include "sshtunnel/session/connection_context.h"

namespace sshtunnel {

std::shared_ptr<async::Context> newConnectionContext(const standaloneAuthSession& session,
                                                     std::shared_ptr<SessionWriter> writer) {
  User user{session.Identity.ID, session.Identity.Label, session.Identity.Label};
  auto ctx = async::Context::with_cancel(async::Context::background());
  ctx = async::Context::with_value<CtxKeyUser>(ctx, std::move(user));
  ctx = async::Context::with_value<standaloneAuthContextKey>(ctx, session);
  if (writer) {
    // The log takes its copy of the writer before the next line moves it away; in the opposite
    // order it would be given a null pointer.
    ctx = async::Context::with_value<requestLogKey>(ctx, std::make_shared<RequestLog>(writer));
    ctx = async::Context::with_value<sessionWriterKey>(ctx, std::move(writer));
  }
  return async::Context::with_value<proxyOptionsKey>(ctx, std::make_shared<ssh2::ProxyOptions>());
}

}  // namespace sshtunnel
