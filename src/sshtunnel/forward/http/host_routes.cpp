#include "sshtunnel/forward/http/host_routes.h"

#include "sshtunnel/session/connection_context.h"

#include <functional>

namespace sshtunnel::http {

std::vector<std::string> CancelPfsForUser(ForwardTable& routes, const std::string& userID) {
  std::vector<std::string> names;
  if (userID.empty()) return names;
  auto removed = routes.RemoveIf([&](const ssh2::PortForward& pf) {
    const User* user = userFromContext(pf.Ctx.get());
    return user && user->ID == userID;
  });
  // Cancelled after the table's lock is released: a cancel runs the forward's release actions.
  for (auto& [name, pf] : removed) {
    names.push_back(std::move(name));
    if (pf->Cancel) pf->Cancel();
  }
  return names;
}

}  // namespace sshtunnel::http
