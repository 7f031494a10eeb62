// The values every part of the server finds on a connection's context (and so on each of its forwards'
// contexts): the account record, the authenticated session, the proxy-options holder, the session writer
// (where lines for the connection's user go) and the request log that writes to it.
#pragma once

#include "async/context.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/session/proxy_options.h"
#include "sshtunnel/session/request_log.h"
#include "sshtunnel/session/session_writer.h"

#include <memory>
#include <string>

namespace sshtunnel {

// The account of a connection: ID is the identity id, Email and Name both carry the identity's label.
struct User {
  std::string ID;
  std::string Email;
  std::string Name;
};

// Context keys.
struct CtxKeyUser {
  using type = User;
};
struct standaloneAuthContextKey {
  using type = standaloneAuthSession;
};
struct proxyOptionsKey {
  using type = std::shared_ptr<ssh2::ProxyOptions>;
};
struct sessionWriterKey {
  using type = std::shared_ptr<SessionWriter>;
};
struct requestLogKey {
  using type = std::shared_ptr<RequestLog>;
};

inline const User* userFromContext(const async::Context* ctx) {
  return ctx ? ctx->value<CtxKeyUser>() : nullptr;
}
inline const standaloneAuthSession* authSessionFromContext(const async::Context* ctx) {
  return ctx ? ctx->value<standaloneAuthContextKey>() : nullptr;
}

// The connection's session writer; null when the context has none (a connection built without one).
inline std::shared_ptr<SessionWriter> sessionWriterFromContext(const async::Context* ctx) {
  const auto* writer = ctx ? ctx->value<sessionWriterKey>() : nullptr;
  return writer ? *writer : nullptr;
}

inline std::shared_ptr<RequestLog> requestLogFromContext(const async::Context* ctx) {
  const auto* log = ctx ? ctx->value<requestLogKey>() : nullptr;
  return log ? *log : nullptr;
}

// A connection context: cancellable, carrying these values (the writer and the log only when given a writer).
std::shared_ptr<async::Context> newConnectionContext(const standaloneAuthSession& session,
                                                     std::shared_ptr<SessionWriter> writer = nullptr);

}  // namespace sshtunnel
