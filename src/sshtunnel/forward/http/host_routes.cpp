#include "sshtunnel/forward/http/host_routes.h"

#include "sshtunnel/session/connection_context.h"

#include <functional>

namespace sshtunnel::http {

namespace {
std::shared_ptr<ForwardTable>& installedHostRoutes() {
  static std::shared_ptr<ForwardTable> table = std::make_shared<LocalForwardTable>();
  return table;
}
}  // namespace

ForwardTable& hostRoutes() { return *installedHostRoutes(); }

void installHostRoutes(std::shared_ptr<ForwardTable> table) { installedHostRoutes() = std::move(table); }

std::int64_t ActiveTunnels() { return hostRoutes().Size(); }

std::shared_ptr<ssh2::PortForward> GetPfForHost(const std::string& host) { return hostRoutes().Get(host); }

bool ClaimPfForHost(const std::string& host, const std::shared_ptr<ssh2::PortForward>& pf) {
  return hostRoutes().Claim(host, pf);
}

bool DeletePfForHostIf(const std::string& host, const ssh2::PortForward* pf) { return hostRoutes().DeleteIf(host, pf); }

std::vector<std::string> CancelPfsForUser(const std::string& userID) {
  std::vector<std::string> names;
  if (userID.empty()) return names;
  auto removed = hostRoutes().RemoveIf([&](const ssh2::PortForward& pf) {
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
