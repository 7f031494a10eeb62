// The values every part of the server finds on a connection's context (and so on each of its forwards'
// contexts): the account record, the authenticated session and the proxy-options holder.
#pragma once

#include "async/context.h"
#include "sshtunnel/forward/registry.h"
#include "sshtunnel/session/proxy_options.h"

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

inline const User* userFromContext(const async::Context* ctx) {
  return ctx ? ctx->value<CtxKeyUser>() : nullptr;
}
inline const standaloneAuthSession* authSessionFromContext(const async::Context* ctx) {
  return ctx ? ctx->value<standaloneAuthContextKey>() : nullptr;
}

// A connection context: cancellable, carrying the three values.
std::shared_ptr<async::Context> newConnectionContext(const standaloneAuthSession& session);

}  // namespace sshtunnel
