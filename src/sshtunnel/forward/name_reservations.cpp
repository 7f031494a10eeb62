/*
 * Keeps a mutex-guarded map from a name's key to an identity and a deadline. An ending forward
 * enters its name through keepReleasedName, and a later request asks nameKeptForAnother before
 * taking that name. No timer runs: expired entries go during later calls.
 */
#include "sshtunnel/forward/name_reservations.h"

#include "ssh/connection.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/session/connection_context.h"

namespace sshtunnel {

namespace {
using namespace std::chrono_literals;
// Expired entries are dropped by the calls themselves, at most once a minute.
constexpr auto kSweepInterval = 1min;
}  // namespace

void NameReservations::Keep(const std::string& key, const std::string& identity, Clock::duration time,
                            Clock::time_point now) {
  if (key.empty() || identity.empty() || time <= Clock::duration::zero()) return;
  std::lock_guard lock(mu_);
  sweep(now);
  // A name released again gets the newer identity and deadline.
  kept_.insert_or_assign(key, Kept{identity, now + time});
}

bool NameReservations::KeptForAnother(const std::string& key, std::string_view identity, Clock::time_point now) {
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = kept_.find(key);
  if (it == kept_.end()) return false;
  // The sweep may have been skipped: with one at 0 s, an entry kept until 30 s is still here at 40
  // s.
  if (it->second.until <= now) {
    kept_.erase(it);
    return false;
  }
  return identity.empty() || it->second.identity != identity;
}

// Callers must hold mu_, which is not recursive.
void NameReservations::sweep(Clock::time_point now) {
  if (now - lastSweep_ < kSweepInterval) return;
  lastSweep_ = now;
  std::erase_if(kept_, [now](const auto& entry) { return entry.second.until <= now; });
}

std::size_t NameReservations::size() const {
  std::lock_guard lock(mu_);
  // May count expired entries not yet swept.
  return kept_.size();
}

void NameReservations::Clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
}

// The prefix keeps a host called "80" ("host 80") apart from port 80 ("port 80").
std::string hostNameKey(std::string_view host) { return "host " + std::string(host); }
std::string aliasNameKey(std::string_view aliasAndPort) { return "alias " + std::string(aliasAndPort); }
std::string portNameKey(std::uint32_t port) { return "port " + std::to_string(port); }

std::string forwardIdentity(const ssh2::PortForward& pf) {
  const User* user = userFromContext(pf.Ctx.get());
  return user ? user->ID : std::string();
}

bool nameKeptForAnother(NameReservations& kept, const std::string& key, std::string_view identity) {
  // With the time at zero, even entries still unexpired hold nobody back.
  if (runtimeLimits().nameReservationTime <= std::chrono::nanoseconds::zero()) return false;
  return kept.KeptForAnother(key, identity);
}

void keepReleasedName(NameReservations& kept, const std::string& key, const std::string& identity) {
  kept.Keep(key, identity, runtimeLimits().nameReservationTime);
}

bool endedWithItsConnection(const std::weak_ptr<ssh::ConnectionService>& connection) {
  // Without a connection (gone already, or none, as in tests) there is nothing left that lives on.
  auto live = connection.lock();
  // Other owners can keep an ended connection's object alive, so the lock alone does not tell.
  return !live || live->ended();
}

}  // namespace sshtunnel
