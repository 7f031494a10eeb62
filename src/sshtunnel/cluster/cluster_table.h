// A forward table whose names are unique across the nodes of a cluster. The forwards themselves stay in
// an in-process table (a visitor's lookup never leaves the process); a name is claimed first in the store
// (created if absent, naming this node, bound to its lease) and only then locally, and is deleted from
// the store when its forward lets it go, only while the key is still the one this node created.
#pragma once

#include "sshtunnel/cluster/node.h"
#include "sshtunnel/forward/forward_table.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sshtunnel::cluster {

class ClusterTable final : public ForwardTable, public std::enable_shared_from_this<ClusterTable> {
 public:
  // `space` names the table's keys under the cluster prefix ("hosts", "aliases").
  static std::shared_ptr<ClusterTable> Create(std::shared_ptr<Node> node, const std::string& space);

  std::shared_ptr<ssh2::PortForward> Get(const std::string& key) const override;
  // Without waiting on the store: the name is taken here unless the cache knows another holder, and
  // registered in the store in the background; a conflict found there ends the forward. The forward
  // kinds use ClaimAsync.
  bool Claim(const std::string& key, const std::shared_ptr<ssh2::PortForward>& pf) override;
  boost::asio::awaitable<ClaimOutcome> ClaimAsync(const std::string& key,
                                                  const std::shared_ptr<ssh2::PortForward>& pf) override;
  bool DeleteIf(const std::string& key, const ssh2::PortForward* pf) override;
  // A takeover moves a name between two forwards of this process; the store's key stays this node's.
  bool Replace(const std::string& key, const ssh2::PortForward* holder,
               const std::shared_ptr<ssh2::PortForward>& pf) override;
  std::vector<Entry> RemoveIf(const std::function<bool(const ssh2::PortForward&)>& match) override;
  // The forwards of this node.
  std::int64_t Size() const override;
  std::optional<RemoteHolder> RemoteHolderOf(const std::string& key) const override;

  ClusterTable(std::shared_ptr<Node> node, std::string storePrefix);

 private:
  std::string storeKey(const std::string& key) const { return storePrefix_ + key; }
  // The store revision of a name held here (0 while its registration is pending), forgotten.
  std::int64_t forget(const std::string& key);
  void lost(const std::string& storeKey, const std::string& holderNode);

  std::shared_ptr<Node> node_;
  const std::string storePrefix_;
  LocalForwardTable local_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> revisions_;  // every name held here
};

}  // namespace sshtunnel::cluster
