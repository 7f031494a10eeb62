// This process as a member of a cluster: its lease in etcd (kept alive at a third of its TTL), its
// membership key, and a cache of what the other nodes hold, fed by one watch over the cluster's prefix so
// that a lookup never waits on the store.
//
// Keys under the prefix (values in brackets):
//   nodes/<id>                 [the node's internal address]       bound to the node's lease
//   hosts/<name>               [the holding node's id]             bound to the holder's lease
//   aliases/<alias>:<port>     [the holding node's id]             bound to the holder's lease
//   limits/<identity hex>/<n>  [the holding node's id]             one per live forward, n < the limit
// Everything a node holds is bound to its lease, so a node that dies frees it within the TTL.
#pragma once

#include "base/error.h"
#include "sshtunnel/cluster/etcd_client.h"
#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/tunnels/registry.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sshtunnel::cluster {

struct NodeConfig {
  std::string nodeId;
  std::string advertiseAddr;
  std::chrono::seconds leaseTtl{10};
  std::string prefix = "/sshtunnel";
  // A watch that brings nothing for this long, not even a progress notification, is opened again from the
  // last revision it delivered (a half-open connection brings nothing at all). Zero: three lease TTLs,
  // at least 10 s.
  std::chrono::milliseconds watchIdle{0};
};

struct StoreClaim {
  ClaimOutcome outcome = ClaimOutcome::taken;
  std::int64_t createRevision = 0;  // of the key this node created, when claimed
};

// A key this node holds, as a table reports it when the node registers its holdings again.
struct Holding {
  std::string storeKey;
  std::int64_t createRevision = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Grants the lease, writes the membership key, reads the cache and starts the keep-alive and watch tasks
  // on `background` (they run once its io_context runs). The first requests run on the caller's executor.
  // The membership key is created only if absent: while another lease holds it (this node's previous
  // process, which crashed), Start waits up to one TTL for that lease to expire, then fails with "cluster
  // node id X is in use by another live node".
  static boost::asio::awaitable<base::Result<std::shared_ptr<Node>>> Start(boost::asio::any_io_executor background,
                                                                          EtcdClient::Options options,
                                                                          NodeConfig config);

  const std::string& id() const { return config_.nodeId; }
  const std::string& prefix() const { return config_.prefix; }
  EtcdClient& store() { return client_; }
  // Where the node's own tasks (keep-alive, watch, releases) run.
  const boost::asio::any_io_executor& background() const { return background_; }

  // From the cache: the node holding `storeKey` when it is another node, with its internal address.
  std::optional<RemoteHolder> holderElsewhere(const std::string& storeKey) const;
  std::size_t membersSeen() const;
  // The members (this node among them) and their internal addresses, from the cache.
  std::vector<RemoteHolder> members() const;
  // The number of host names and aliases each node holds, from the cache.
  std::map<std::string, std::int64_t> forwardsByOwner() const;
  // Whether the last keep-alive reached the store.
  bool storeReachable() const { return reachable_.load(std::memory_order_relaxed); }

  // Creates `storeKey` (naming this node, bound to its lease) unless it exists.
  boost::asio::awaitable<StoreClaim> Claim(std::string storeKey);
  // Deletes the key this node created at `createRevision`, in the background; retried after the store
  // comes back if it cannot be reached now.
  void Release(std::string storeKey, std::int64_t createRevision);

  // One of `limit` places of an identity, counted across the nodes.
  boost::asio::awaitable<SharedReservation> ReserveSlot(std::string identityID, std::int64_t limit);

  // A table holding keys in the store: it lists what it holds, and is told when one of them turned out to
  // be another node's (after the store came back), so that it ends that forward.
  struct Registrar {
    std::function<std::vector<Holding>()> holdings;
    std::function<void(const std::string& storeKey, std::int64_t createRevision)> confirmed;
    std::function<void(const std::string& storeKey, const std::string& holderNode)> lost;
  };
  void addRegistrar(Registrar registrar);

  // Called with the members (node id -> internal address) whenever they change, on the node's background
  // executor, with no lock held.
  void onMembersChanged(std::function<void(const std::unordered_map<std::string, std::string>&)> listener);

  // A clean stop: revokes the lease, so that every key bound to it (membership, names, places) is gone at
  // once rather than after the TTL, and stops renewing it. Waits at most `bound` for etcd.
  boost::asio::awaitable<void> Leave(std::chrono::milliseconds bound);

  Node(EtcdClient::Options options, NodeConfig config, boost::asio::any_io_executor background);

 private:
  struct Held {
    std::string node;
    std::int64_t createRevision = 0;
  };

  boost::asio::awaitable<void> keepAliveLoop();
  boost::asio::awaitable<void> watchLoop(std::int64_t fromRevision);
  boost::asio::awaitable<void> registerAgain();
  // Runs registerAgain in a task of its own, so the keep-alives go on meanwhile; one at a time, and once
  // more after the running one when asked again while it runs.
  void scheduleRegister();
  // `waitForPrevious`: at start-up, wait up to a TTL for a previous lease that holds the membership key.
  boost::asio::awaitable<base::Result<void>> grantAndJoin(bool waitForPrevious);
  void membersChanged();
  void fill(const RangeResult& range);
  void apply(const WatchEvent& event);

  const EtcdClient::Options options_;
  EtcdClient client_;
  const NodeConfig config_;
  boost::asio::any_io_executor background_;
  std::atomic<std::int64_t> lease_{0};
  std::atomic<bool> reachable_{true};
  std::atomic<bool> left_{false};

  mutable std::mutex mu_;  // the cache, the pending releases, the held slots and the registrars
  std::unordered_map<std::string, Held> claimed_;      // hosts/ and aliases/ keys
  std::unordered_map<std::string, std::string> members_;  // node id -> internal address
  std::vector<std::pair<std::string, std::int64_t>> pendingReleases_;
  std::unordered_map<std::string, std::int64_t> heldSlots_;  // limits/ keys this node created
  std::vector<Registrar> registrars_;
  bool registering_ = false;
  bool registerAgainAfter_ = false;
  std::function<void(const std::unordered_map<std::string, std::string>&)> membersListener_;
};

}  // namespace sshtunnel::cluster
