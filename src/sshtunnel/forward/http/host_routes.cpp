#include "sshtunnel/forward/http/host_routes.h"

#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/session/connection_context.h"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace sshtunnel::http {

std::int64_t ActiveTunnels();

namespace {

struct Table {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ssh2::PortForward>> routes;
};

Table& table() {
  static Table t;
  return t;
}

// The gauge reads the table's size at each scrape (the hook is a constant-initialised atomic, so this runs
// safely during static initialisation).
const bool g_gauge_installed = (metrics::setHostRoutesSize(&ActiveTunnels), true);

}  // namespace

std::int64_t ActiveTunnels() {
  auto& t = table();
  std::shared_lock lock(t.mu);
  return static_cast<std::int64_t>(t.routes.size());
}

std::shared_ptr<ssh2::PortForward> GetPfForHost(const std::string& host) {
  auto& t = table();
  std::shared_lock lock(t.mu);
  auto it = t.routes.find(host);
  return it == t.routes.end() ? nullptr : it->second;
}

bool ClaimPfForHost(const std::string& host, const std::shared_ptr<ssh2::PortForward>& pf) {
  auto& t = table();
  std::unique_lock lock(t.mu);
  return t.routes.emplace(host, pf).second;
}

bool DeletePfForHostIf(const std::string& host, const ssh2::PortForward* pf) {
  auto& t = table();
  std::unique_lock lock(t.mu);
  auto it = t.routes.find(host);
  if (it == t.routes.end() || it->second.get() != pf) return false;
  t.routes.erase(it);
  return true;
}

std::vector<std::string> CancelPfsForUser(const std::string& userID) {
  std::vector<std::string> names;
  if (userID.empty()) return names;
  std::vector<std::function<void()>> cancels;
  {
    auto& t = table();
    std::unique_lock lock(t.mu);
    for (auto it = t.routes.begin(); it != t.routes.end();) {
      const auto& pf = it->second;
      const User* user = pf ? userFromContext(pf->Ctx.get()) : nullptr;
      if (user && user->ID == userID) {
        names.push_back(it->first);
        if (pf->Cancel) cancels.push_back(pf->Cancel);
        it = t.routes.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& cancel : cancels) cancel();
  return names;
}

}  // namespace sshtunnel::http
