/*
 * Keeps the in-process map from names to live forwards, where a name has at most one holder.
 * Lookups and counts share the lock, while changes take it exclusively, so checking the holder and
 * altering the entry are one step. Removal and takeover compare forward pointers, so a caller with
 * an outdated view changes nothing.
 */
#include "sshtunnel/forward/forward_table.h"

#include <mutex>

namespace sshtunnel {

boost::asio::awaitable<ClaimOutcome> ForwardTable::ClaimAsync(const std::string& key,
                                                              const std::shared_ptr<ssh2::PortForward>& pf) {
  // Never suspends and never yields storeUnavailable; a backing with a store must override it.
  co_return Claim(key, pf) ? ClaimOutcome::claimed : ClaimOutcome::taken;
}

std::shared_ptr<ssh2::PortForward> LocalForwardTable::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  // The returned copy keeps the forward alive even if its entry is removed right after the lock is
  // released.
  return it == entries_.end() ? nullptr : it->second;
}

bool LocalForwardTable::Claim(const std::string& key, const std::shared_ptr<ssh2::PortForward>& pf) {
  std::unique_lock lock(mu_);
  return entries_.emplace(key, pf).second;
}

bool LocalForwardTable::DeleteIf(const std::string& key, const ssh2::PortForward* pf) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.get() != pf) return false;
  entries_.erase(it);
  return true;
}

bool LocalForwardTable::Replace(const std::string& key, const ssh2::PortForward* holder,
                                const std::shared_ptr<ssh2::PortForward>& pf) {
  std::shared_ptr<ssh2::PortForward> previous;  // let go of after the lock
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  // If two callers both saw A, the first stores B; the second then finds B instead of A and fails.
  if (it == entries_.end() || it->second.get() != holder) return false;
  previous = std::exchange(it->second, pf);
  return true;
}

std::vector<ForwardTable::Entry> LocalForwardTable::RemoveIf(const std::function<bool(const ssh2::PortForward&)>& match) {
  std::vector<Entry> removed;
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The lock is not recursive, so match must not call back into this table.
    if (it->second && match(*it->second)) {
      removed.emplace_back(it->first, std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::int64_t LocalForwardTable::Size() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(entries_.size());
}

}  // namespace sshtunnel
