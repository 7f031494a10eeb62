/*
 * Counts tunnel reservations per identity, keeps live tunnels by id and connections by a running
 * number, each table under its own lock. Reservations and connections end through closures that
 * hold a raw `this`, so the limiter and the connection table must outlive them. Disconnecting
 * copies the callbacks under the lock and calls them after its release; the entries stay until
 * they are removed separately. Listings copy the data in key order and cut a page from the copy.
 */
#include "sshtunnel/tunnels/registry.h"

#include <map>
#include <mutex>
#include <vector>
#include <algorithm>
#include <atomic>
#include <memory>

namespace sshtunnel {
namespace {

// A page of entries sorted by key: those after `cursor` (the cursor itself is not repeated, and one that is
// gone meanwhile still works), at most `limit` of them, and the key of the last one when more follow.
template <class T>
std::pair<std::vector<T>, std::string> pageAfter(std::vector<std::pair<std::string, T>>& sorted,
                                                 const std::string& cursor, std::size_t limit) {
  // The binary search needs ascending keys. With keys a, b, c, d, cursor "b" and limit 1 the page
  // is c and the next cursor "c"; if b has been removed, the search lands on c directly.
  auto start = std::lower_bound(sorted.begin(), sorted.end(), cursor,
                                [](const auto& entry, const std::string& c) { return entry.first < c; });
  if (!cursor.empty() && start != sorted.end() && start->first == cursor) ++start;
  // Compares the remaining count before adding, because an iterator must not be moved beyond the
  // end.
  auto end = static_cast<std::size_t>(sorted.end() - start) > limit ? start + static_cast<std::ptrdiff_t>(limit)
                                                                     : sorted.end();
  std::vector<T> page;
  page.reserve(static_cast<std::size_t>(end - start));
  for (auto it = start; it != end; ++it) page.push_back(std::move(it->second));
  // Only the values were moved out above, so the keys can still be read. A limit of 0 gives an
  // empty page and no next cursor, hence the start != end test before stepping back.
  std::string next = (end != sorted.end() && start != end) ? (end - 1)->first : std::string();
  return {std::move(page), std::move(next)};
}

ssh2::TunnelTraffic::Snapshot trafficOf(const standaloneTunnelRecord& record) {
  return record.Traffic ? record.Traffic->snapshot() : ssh2::TunnelTraffic::Snapshot{};
}

}  // namespace

base::Result<std::function<void()>> standaloneTunnelLimiter::reserveIdentity(const std::string& identityID,
                                                                             std::int64_t limit) {
  {
    std::lock_guard lock(mu_);
    // Creates the count at 0 for a new identity. With a limit of 2 the first two calls raise it to
    // 1 and 2, and the third finds 2 >= 2 and is refused without changing it.
    auto& count = byIdentity_[identityID];
    if (limit > 0 && count >= limit) {
      if (count == 0) byIdentity_.erase(identityID);
      return base::Error("identity tunnel limit reached (" + std::to_string(limit) + ")");
    }
    ++count;
  }
  // Shared by all copies of the release function, so that the count drops once however many copies
  // are called, even from several threads.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([this, identityID, released] {
    if (released->exchange(true)) return;
    std::lock_guard lock(mu_);
    auto it = byIdentity_.find(identityID);
    if (it == byIdentity_.end()) return;
    // Dropping the entry at zero keeps the map from growing with identities that no longer hold
    // anything.
    if (--it->second <= 0) byIdentity_.erase(it);
  });
}

std::int64_t standaloneTunnelLimiter::count(const std::string& identityID) const {
  std::lock_guard lock(mu_);
  auto it = byIdentity_.find(identityID);
  return it == byIdentity_.end() ? 0 : it->second;
}

std::optional<async::Completion> releaseStandaloneTunnelWhenDone(std::optional<async::Completion> done,
                                                               std::function<void()> release) {
  if (!done) {
    release();
    return std::nullopt;
  }
  async::Completion relayed;
  // Releases before firing, so whoever waits on the returned completion finds the reservation
  // already given back. The closure fires its own copy of `relayed`, which relies on copies
  // sharing one state.
  done->after_func([release = std::move(release), relayed]() mutable {
    release();
    relayed.fire();
  });
  return relayed;
}

void standaloneTunnelRegistry::add(standaloneTunnelRecord record) {
  std::unique_lock lock(mu_);
  std::string id = record.Tunnel.ID;
  // An id that is already present has its record replaced, and the old record's Cancel is not
  // called.
  records_.insert_or_assign(std::move(id), std::move(record));
}

std::optional<standaloneTunnelRecord> standaloneTunnelRegistry::remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  auto record = std::move(it->second);
  records_.erase(it);
  return record;
}

std::int64_t standaloneTunnelRegistry::count() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(records_.size());
}

std::pair<std::vector<standalonePluginTunnel>, std::string> standaloneTunnelRegistry::list(const std::string& cursor,
                                                                                           std::size_t limit) const {
  std::vector<std::pair<std::string, standalonePluginTunnel>> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(records_.size());
    for (const auto& [id, record] : records_) all.emplace_back(id, record.Tunnel);
  }
  // std::map already keeps ids in ascending byte order.
  return pageAfter(all, cursor, limit);
}

std::vector<standaloneTunnelView> standaloneTunnelRegistry::views() const {
  std::vector<standaloneTunnelView> all;
  std::shared_lock lock(mu_);
  all.reserve(records_.size());
  // Traffic is read while the forwards keep counting, so the figures of different tunnels belong
  // to slightly different moments.
  for (const auto& [id, record] : records_) all.push_back(standaloneTunnelView{record.Tunnel, trafficOf(record)});
  return all;
}

std::pair<std::vector<standaloneTunnelView>, std::string> standaloneTunnelRegistry::listViews(
    const std::string& cursor, std::size_t limit) const {
  std::vector<std::pair<std::string, standaloneTunnelView>> all;
  for (auto& view : views()) {
    // The id is copied because the view keeps its own. views() returns id order, which pageAfter
    // depends on.
    std::string id = view.Tunnel.ID;
    all.emplace_back(std::move(id), std::move(view));
  }
  return pageAfter(all, cursor, limit);
}

// Returns whether the id was found, even when its record has no Cancel to call.
bool standaloneTunnelRegistry::disconnectTunnel(const std::string& id) {
  std::function<void()> cancel;
  {
    std::shared_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    cancel = it->second.Cancel;
  }
  // Called without the lock, since cancelling may lead to remove(), which needs the same mutex
  // exclusively. The copy stays valid even if the record is removed in between.
  if (cancel) cancel();
  return true;
}

std::int64_t standaloneTunnelRegistry::disconnectIdentity(const std::string& identityID) {
  std::vector<std::function<void()>> cancels;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, record] : records_) {
      // Records without a Cancel are skipped and so are missing from the returned count.
      if (record.Tunnel.Identity.ID == identityID && record.Cancel) cancels.push_back(record.Cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  return static_cast<std::int64_t>(cancels.size());
}

std::function<void()> ConnectionTable::track(const standaloneAuthSession& session, std::function<void()> close) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    connections_.emplace(id, Tracked{session.Identity, std::move(close)});
  }
  return [this, id] {
    std::lock_guard lock(mu_);
    connections_.erase(id);
  };
}

std::int64_t ConnectionTable::disconnectIdentity(const std::string& identityID) {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : connections_) {
      if (c.identity.ID == identityID) closes.push_back(c.close);
    }
  }
  for (auto& close : closes) close();
  return static_cast<std::int64_t>(closes.size());
}

std::int64_t ConnectionTable::count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(connections_.size());
}

std::vector<std::pair<standalonePluginIdentity, std::int64_t>> ConnectionTable::perIdentity() const {
  std::map<std::string, std::pair<standalonePluginIdentity, std::int64_t>> byID;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : connections_) {
      auto& entry = byID[c.identity.ID];
      // The old count is 0 only for an identity's first connection, which supplies the
      // description; three connections copy it once and leave the count at 3.
      if (entry.second++ == 0) entry.first = c.identity;
    }
  }
  std::vector<std::pair<standalonePluginIdentity, std::int64_t>> out;
  out.reserve(byID.size());
  for (auto& [id, entry] : byID) out.push_back(std::move(entry));
  return out;
}

std::pair<std::vector<standaloneIdentityView>, std::string> standaloneListIdentities(const TunnelState& tunnels,
                                                                                     const std::string& cursor,
                                                                                     std::size_t limit) {
  std::map<std::string, standaloneIdentityView> byID;
  // Finds or creates the row of an identity, so one that has only connections or only tunnels
  // still gets a row, with zeros for the rest. References into a std::map survive later
  // insertions.
  auto entry = [&](const standalonePluginIdentity& identity) -> standaloneIdentityView& {
    auto& view = byID[identity.ID];
    if (view.Identity.ID.empty()) view.Identity = identity;
    return view;
  };
  // The registry's lock is taken only after the table's is released: never two at a time.
  for (const auto& [identity, count] : tunnels.connections.perIdentity()) entry(identity).Connections += count;
  for (const auto& t : tunnels.registry.views()) {
    auto& view = entry(t.Tunnel.Identity);
    ++view.Tunnels;
    view.Traffic.bytesToService += t.Traffic.bytesToService;
    view.Traffic.bytesToVisitor += t.Traffic.bytesToVisitor;
    view.Traffic.openConnections += t.Traffic.openConnections;
    view.Traffic.connections += t.Traffic.connections;
  }
  // The views are moved, but the keys are const inside the map and get copied. They arrive in
  // ascending order, as pageAfter requires.
  std::vector<std::pair<std::string, standaloneIdentityView>> all(std::make_move_iterator(byID.begin()),
                                                                  std::make_move_iterator(byID.end()));
  return pageAfter(all, cursor, limit);
}

}  // namespace sshtunnel
