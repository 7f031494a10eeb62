/*
 * Keeps one process registered in etcd under a lease and mirrors the keys of the cluster's prefix
 * in memory, so that lookups take a mutex and never a network call. Start joins, reads the whole
 * prefix into the cache, then leaves two loops running: one renews the lease and the other applies
 * watch events to the cache. Claims and places go straight to the store through create-if-absent
 * requests, which decide between competing nodes; the cache only follows. After an outage or a
 * lost lease, the keep-alive loop schedules a pass that retries failed deletions and puts the held
 * keys back. The tables share one mutex, which is released before any co_await and before the
 * members listener runs.
 */
#include "sshtunnel/cluster/node.h"

#include "async/task.h"
#include "log/logger.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include <charconv>
#include <set>

namespace sshtunnel::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a broken watch or an unreachable store waits before the next attempt.
constexpr auto kRetryPause = 500ms;
// How often a node whose id is held by an earlier lease looks whether that lease has expired.
constexpr auto kPreviousLeasePoll = 200ms;

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  // The timer's result comes back as a tuple and is dropped, so an aborted wait returns early
  // instead of throwing into the loop that called this.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(async::use_tuple);
}

// Identity ids carry ':' and base64's '/' and '+': hex keeps each one a single, unambiguous key segment.
std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // The bytes are read as unsigned: a plain char of 0x80 or above could be negative, and the shift
  // would then index before the table. For example ':' (0x3a) becomes "3a".
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// The options are copied into options_ before being moved into client_. This relies on options_
// being declared before client_ in the class, since members are initialised in declaration order;
// Leave needs the copy later.
Node::Node(EtcdClient::Options options, NodeConfig config, asio::any_io_executor background)
    : options_(options), client_(std::move(options)), config_(std::move(config)), background_(std::move(background)) {}

asio::awaitable<base::Result<std::shared_ptr<Node>>> Node::Start(asio::any_io_executor background,
                                                                 EtcdClient::Options options, NodeConfig config) {
  auto node = std::make_shared<Node>(std::move(options), std::move(config), background);
  // Joining comes before the cache is read and before either loop starts, so keepAliveLoop always
  // finds a lease in lease_, and a failed join leaves no task behind.
  auto joined = co_await node->grantAndJoin(/*waitForPrevious=*/true);
  if (!joined) co_return joined.error();
  const std::string prefix = node->config_.prefix + "/";
  auto range = co_await node->client_.Range(prefix, PrefixEnd(prefix));
  if (!range) co_return range.error();
  node->fill(*range);
  // The watch begins right after the snapshot: a range answered at revision 41 is followed by a
  // watch from 42, so no change falls between the two and none is delivered twice.
  const std::int64_t from = range->revision + 1;
  async::spawn(background, [node]() { return node->keepAliveLoop(); }, "cluster keep-alive");
  async::spawn(background, [node, from]() { return node->watchLoop(from); }, "cluster watch");
  co_return node;
}

asio::awaitable<base::Result<void>> Node::grantAndJoin(bool waitForPrevious) {
  auto lease = co_await client_.LeaseGrant(config_.leaseTtl);
  if (!lease) co_return lease.error();
  // Created only if absent: two live processes under one id would share (and steal) each other's names.
  // A key held by an earlier lease is this node's previous process after a crash, or another process
  // under the same id; the first goes within a TTL.
  const std::string key = config_.prefix + "/nodes/" + config_.nodeId;
  // The extra second covers a lease that expires slightly late: with a TTL of 10 s the wait ends
  // after 11 s. The deadline matters only when waitForPrevious is set; a rejoin gives up at the
  // first key it finds held.
  const auto deadline = std::chrono::steady_clock::now() + config_.leaseTtl + 1s;
  bool waited = false;
  for (;;) {
    auto created = co_await client_.CreateIfAbsent(key, config_.advertiseAddr, *lease);
    if (!created) co_return created.error();
    if (created->created) break;
    // On giving up, the lease just granted is revoked, best effort, so that it does not linger in
    // the store until its TTL runs out.
    if (!waitForPrevious || std::chrono::steady_clock::now() >= deadline) {
      (void)co_await client_.LeaseRevoke(*lease);
      co_return base::Error("cluster node id " + config_.nodeId + " is in use by another live node");
    }
    if (!waited) {
      waited = true;
      logging::info("Cluster node id held by an earlier lease; waiting for it to expire",
                    {{"node", config_.nodeId}, {"lease", created->holder ? created->holder->lease : 0}});
    }
    co_await pause(kPreviousLeasePoll);
    // The new lease waits too: it must outlive the wait.
    auto kept = co_await client_.LeaseKeepAlive(*lease);
    if (!kept) co_return kept.error();
  }
  // Stored only once the membership key exists. If a rejoin fails before this point, lease_ keeps
  // the expired id, so the next keep-alive reports it expired again and the join is retried.
  lease_.store(*lease);
  logging::info("Cluster node joined", {{"node", config_.nodeId}, {"lease", *lease}});
  co_return base::Result<void>{};
}

asio::awaitable<void> Node::keepAliveLoop() {
  // The TTL is turned into milliseconds before the division, since whole seconds would truncate:
  // 10 s gives 3333 ms rather than 3 s. The 300 ms floor keeps a tiny TTL from turning the loop
  // into a stream of requests.
  const auto interval = std::max<std::chrono::steady_clock::duration>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.leaseTtl) / 3, 300ms);
  for (;;) {
    co_await pause(interval);
    if (left_.load()) co_return;
    auto ttl = co_await client_.LeaseKeepAlive(lease_.load());
    // Checked a second time because Leave may have revoked the lease while the request was under
    // way. Without this, the missing lease would look expired and the node would join again while
    // stopping.
    if (left_.load()) co_return;
    if (!ttl) {
      // The exchange returns the previous state, so the warning is written once per outage and not
      // at each failed attempt.
      if (reachable_.exchange(false)) {
        logging::warn("Cluster store unreachable; new claims are refused", {{"error", ttl.error().message()}});
      }
      continue;
    }
    if (*ttl <= 0) {
      // Out of reach for longer than the TTL: everything this node held is gone from the store, and other
      // nodes may hold some of it now.
      logging::warn("Cluster lease expired; joining again", {{"node", config_.nodeId}});
      auto joined = co_await grantAndJoin(/*waitForPrevious=*/false);
      if (!joined) {
        logging::warn("Cluster node could not join again", {{"node", config_.nodeId}, {"error", joined.error().message()}});
        reachable_.store(false);
        continue;
      }
      reachable_.store(true);
      scheduleRegister();
      continue;
    }
    // This is the first success after a failure. The lease survived, but releases may have failed
    // and keys may have changed meanwhile, so the holdings are checked against the store.
    if (!reachable_.exchange(true)) {
      logging::info("Cluster store reachable again", {{"node", config_.nodeId}});
      scheduleRegister();
      continue;
    }
    bool pending = false;
    {
      // A single release can fail while the keep-alives go on succeeding, so reachable_ never
      // turns false. Looking at the queue on each beat gets such a deletion retried within about
      // one interval.
      std::lock_guard lock(mu_);
      pending = !pendingReleases_.empty();
    }
    if (pending) scheduleRegister();
  }
}

void Node::scheduleRegister() {
  {
    std::lock_guard lock(mu_);
    if (registering_) {
      registerAgainAfter_ = true;
      return;
    }
    registering_ = true;
  }
  auto self = shared_from_this();
  async::spawn(
      background_,
      [self]() -> asio::awaitable<void> {
        for (;;) {
          co_await self->registerAgain();
          bool again = false;
          {
            // Both flags are read and changed under one lock. A concurrent scheduleRegister
            // therefore either finds registering_ true and its request is seen here, or finds it
            // false and starts a new task; no request is lost between the two.
            std::lock_guard lock(self->mu_);
            again = self->registerAgainAfter_;
            self->registerAgainAfter_ = false;
            if (!again) self->registering_ = false;
          }
          if (!again) co_return;
        }
      },
      "cluster register");
}

asio::awaitable<void> Node::Leave(std::chrono::milliseconds bound) {
  // Set before the revoke is sent, so that keepAliveLoop stops instead of treating the revoked
  // lease as expired. It also turns a second call into a no-op.
  if (left_.exchange(true)) co_return;
  // A client of its own whose every attempt fits the bound, whatever the configured request timeout.
  EtcdClient::Options quick = options_;
  // The bound is shared among the endpoints, which may be tried in turn: 3000 ms over three
  // endpoints gives 1000 ms each. Counting at least one avoids dividing by zero when the list is
  // empty.
  const auto endpoints = static_cast<std::int64_t>(std::max<std::size_t>(1, quick.endpoints.size()));
  quick.timeout = std::max<std::chrono::milliseconds>(bound / endpoints, 100ms);
  EtcdClient once(std::move(quick));
  const std::int64_t lease = lease_.load();
  auto revoked = co_await once.LeaseRevoke(lease);
  if (revoked) {
    logging::info("Cluster node left", {{"node", config_.nodeId}, {"lease", lease}});
  } else {
    logging::warn("Cluster lease not revoked; this node's names stay held until it expires",
                  {{"node", config_.nodeId}, {"error", revoked.error().message()}});
  }
}

// Replaces any earlier listener and does not call the new one with the current members; it first
// hears of them at the next change.
void Node::onMembersChanged(std::function<void(const std::unordered_map<std::string, std::string>&)> listener) {
  std::lock_guard lock(mu_);
  membersListener_ = std::move(listener);
}

void Node::membersChanged() {
  std::function<void(const std::unordered_map<std::string, std::string>&)> listener;
  std::unordered_map<std::string, std::string> members;
  {
    std::lock_guard lock(mu_);
    if (!membersListener_) return;
    // Both the listener and the map are copied so that the call happens unlocked. The mutex is not
    // recursive, and a listener that asked this node for its members would otherwise deadlock.
    listener = membersListener_;
    members = members_;
  }
  listener(members);
}

asio::awaitable<void> Node::registerAgain() {
  std::vector<std::pair<std::string, std::int64_t>> releases;
  std::vector<Registrar> registrars;
  std::vector<std::pair<std::string, std::int64_t>> slots;
  {
    std::lock_guard lock(mu_);
    // The swap takes the whole queue, so releases that fail during this pass are queued afresh for
    // the next one. Deletions go before the registrations below, so that an old key awaiting
    // deletion is not confirmed as a current holding.
    releases.swap(pendingReleases_);
    registrars = registrars_;
    slots.assign(heldSlots_.begin(), heldSlots_.end());
  }
  for (auto& [key, revision] : releases) {
    auto deleted = co_await client_.DeleteIfCreatedAt(key, revision);
    if (!deleted) {
      std::lock_guard lock(mu_);
      pendingReleases_.emplace_back(key, revision);
    }
  }
  const std::int64_t lease = lease_.load();
  for (auto& registrar : registrars) {
    for (auto& held : registrar.holdings()) {
      auto created = co_await client_.CreateIfAbsent(held.storeKey, config_.nodeId, lease);
      if (!created) co_return;  // out of reach again; the next recovery starts over
      if (created->created) {
        registrar.confirmed(held.storeKey, created->revision);
      } else if (created->holder && created->holder->value == config_.nodeId) {
        registrar.confirmed(held.storeKey, created->holder->createRevision);
      } else if (created->holder) {
        logging::warn("Cluster name held by another node after the store came back",
                      {{"key", held.storeKey}, {"holder", created->holder->value}});
        registrar.lost(held.storeKey, created->holder->value);
      }
    }
  }
  for (auto& [key, revision] : slots) {
    auto created = co_await client_.CreateIfAbsent(key, config_.nodeId, lease);
    if (!created) co_return;
    std::lock_guard lock(mu_);
    // Looked up again because the lock was not held during the request: the copy in slots may name
    // a place that has since been released.
    auto it = heldSlots_.find(key);
    if (it == heldSlots_.end()) continue;  // released meanwhile
    if (created->created) {
      it->second = created->revision;
    } else if (created->holder && created->holder->value == config_.nodeId) {
      it->second = created->holder->createRevision;
    } else {
      // Another node took the place while this one was away: its forward counts, this one goes on uncounted
      // until it ends.
      heldSlots_.erase(it);
    }
  }
}

asio::awaitable<void> Node::watchLoop(std::int64_t fromRevision) {
  const std::string prefix = config_.prefix + "/";
  const std::string end = PrefixEnd(prefix);
  // With the defaults this is 30 s (three times 10 s); a TTL of 2 s would give 6 s and is raised
  // to 10 s.
  const std::chrono::milliseconds idle =
      config_.watchIdle.count() > 0
          ? config_.watchIdle
          : std::max<std::chrono::milliseconds>(3 * config_.leaseTtl, std::chrono::seconds(10));
  // The next revision the cache has not seen: past the last event delivered, or past the revision a
  // progress notification vouched for.
  auto next = std::make_shared<std::atomic<std::int64_t>>(fromRevision);
  auto compacted = std::make_shared<std::atomic<bool>>(false);
  std::int64_t from = fromRevision;
  for (;;) {
    // Zero stands for "position unknown": the cache is rebuilt from a full range, and the watch
    // resumes one past the revision of that range.
    if (from == 0) {
      auto range = co_await client_.Range(prefix, end);
      if (!range) {
        co_await pause(kRetryPause);
        continue;
      }
      fill(*range);
      from = range->revision + 1;
    }
    next->store(from);
    compacted->store(false);
    auto self = shared_from_this();
    // Named, so that no temporary is built inside the co_await below.
    std::function<bool(const WatchBatch&)> onBatch = [self, next, compacted](const WatchBatch& batch) {
      if (batch.compactRevision != 0) compacted->store(true);
      std::int64_t seen = next->load();
      for (const auto& event : batch.events) {
        self->apply(event);
        // An event at revision 57 moves the resume point to 58. Taking the maximum keeps it from
        // ever going backwards.
        seen = std::max(seen, event.kv.modRevision + 1);
      }
      // A progress notification: every event up to its revision has been delivered.
      if (batch.events.empty() && !batch.created && !batch.canceled && batch.compactRevision == 0) {
        seen = std::max(seen, batch.revision + 1);
      }
      next->store(seen);
      return true;
    };
    base::Error ended = co_await client_.Watch(prefix, end, from, idle, onBatch);
    logging::debug("Cluster watch ended", {{"error", ended.message()}});
    // A timeout alone leaves the position valid, so the watch resumes at once and the cache is
    // kept. If a compaction was reported as well, the revisions needed may be gone, and the path
    // below rebuilds from a range.
    if (ended.code() == boost::beast::error::timeout && !compacted->load()) {
      // Silent for too long (a half-open connection, or only a quiet prefix): watching again from the
      // next revision replays whatever this one missed.
      from = next->load();
      continue;
    }
    // Whatever else broke it (compaction, the store restarting, a refused watch), a fresh range is the one
    // state that cannot have missed an event.
    from = 0;
    co_await pause(kRetryPause);
  }
}

// The new tables are built without the lock and swapped in whole, so readers never see a
// half-filled cache, and keys deleted while no watch was running disappear. Keys under limits/ are
// not cached.
void Node::fill(const RangeResult& range) {
  const std::string nodes = config_.prefix + "/nodes/";
  const std::string hosts = config_.prefix + "/hosts/";
  const std::string aliases = config_.prefix + "/aliases/";
  std::unordered_map<std::string, Held> claimed;
  std::unordered_map<std::string, std::string> members;
  for (const auto& kv : range.kvs) {
    if (kv.key.starts_with(nodes)) {
      members.emplace(kv.key.substr(nodes.size()), kv.value);
    } else if (kv.key.starts_with(hosts) || kv.key.starts_with(aliases)) {
      claimed.emplace(kv.key, Held{kv.value, kv.createRevision});
    }
  }
  {
    std::lock_guard lock(mu_);
    claimed_.swap(claimed);
    members_.swap(members);
  }
  membersChanged();
}

void Node::apply(const WatchEvent& event) {
  const std::string nodes = config_.prefix + "/nodes/";
  const std::string hosts = config_.prefix + "/hosts/";
  const std::string aliases = config_.prefix + "/aliases/";
  const auto& key = event.kv.key;
  if (key.starts_with(nodes)) {
    {
      std::lock_guard lock(mu_);
      if (event.deleted) {
        members_.erase(key.substr(nodes.size()));
      } else {
        members_[key.substr(nodes.size())] = event.kv.value;
      }
    }
    membersChanged();
    return;
  }
  std::lock_guard lock(mu_);
  if (key.starts_with(hosts) || key.starts_with(aliases)) {
    if (event.deleted) {
      claimed_.erase(key);
    } else {
      claimed_[key] = Held{event.kv.value, event.kv.createRevision};
    }
  }
}

// Empty both when the cache knows no holder and when this node is the holder, so an empty result
// does not mean that the name is free.
std::optional<RemoteHolder> Node::holderElsewhere(const std::string& storeKey) const {
  std::lock_guard lock(mu_);
  auto it = claimed_.find(storeKey);
  if (it == claimed_.end() || it->second.node == config_.nodeId) return std::nullopt;
  auto member = members_.find(it->second.node);
  // A holder whose membership is gone is a node on its way out: its names follow within the TTL.
  if (member == members_.end()) return RemoteHolder{it->second.node, std::string()};
  return RemoteHolder{it->second.node, member->second};
}

std::size_t Node::membersSeen() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

std::vector<RemoteHolder> Node::members() const {
  std::lock_guard lock(mu_);
  std::vector<RemoteHolder> out;
  out.reserve(members_.size());
  for (const auto& [id, address] : members_) out.push_back(RemoteHolder{id, address});
  return out;
}

std::map<std::string, std::int64_t> Node::forwardsByOwner() const {
  std::map<std::string, std::int64_t> out;
  std::lock_guard lock(mu_);
  // The zeros go in before the counting, so that members holding nothing still appear. An id whose
  // membership key is gone but whose names remain gets an entry from the second loop.
  for (const auto& [id, address] : members_) out[id] = 0;
  for (const auto& [key, held] : claimed_) ++out[held.node];
  return out;
}

asio::awaitable<StoreClaim> Node::Claim(std::string storeKey) {
  auto created = co_await client_.CreateIfAbsent(storeKey, config_.nodeId, lease_.load());
  if (!created) {
    logging::warn("Cluster claim failed", {{"key", storeKey}, {"error", created.error().message()}});
    co_return StoreClaim{ClaimOutcome::storeUnavailable};
  }
  // Taken only after the request has returned. The result enters the cache here without waiting
  // for the watch, so a lookup straight after a claim, won or lost, already sees the holder.
  std::lock_guard lock(mu_);
  if (created->created) {
    claimed_[storeKey] = Held{config_.nodeId, created->revision};
    co_return StoreClaim{ClaimOutcome::claimed, created->revision};
  }
  if (created->holder) claimed_[storeKey] = Held{created->holder->value, created->holder->createRevision};
  co_return StoreClaim{ClaimOutcome::taken};
}

void Node::Release(std::string storeKey, std::int64_t createRevision) {
  if (createRevision == 0) return;  // never made it to the store
  {
    std::lock_guard lock(mu_);
    auto it = claimed_.find(storeKey);
    // The revision must match too: if the name was released and claimed again, say at 90 after 70,
    // a late release for 70 leaves the newer entry alone. The store's deletion is conditional in
    // the same way.
    if (it != claimed_.end() && it->second.node == config_.nodeId && it->second.createRevision == createRevision) {
      claimed_.erase(it);
    }
  }
  auto self = shared_from_this();
  async::spawn(
      background_,
      [self, key = std::move(storeKey), createRevision]() -> asio::awaitable<void> {
        auto deleted = co_await self->client_.DeleteIfCreatedAt(key, createRevision);
        if (!deleted) {
          std::lock_guard lock(self->mu_);
          self->pendingReleases_.emplace_back(key, createRevision);
        }
      },
      "cluster release");
}

asio::awaitable<SharedReservation> Node::ReserveSlot(std::string identityID, std::int64_t limit) {
  using Status = SharedReservation::Status;
  // The trailing slash ends the identity segment, so the range cannot take in another identity
  // whose hex merely starts with the same digits.
  const std::string base = config_.prefix + "/limits/" + hex(identityID) + "/";
  auto range = co_await client_.Range(base, PrefixEnd(base));
  if (!range) co_return SharedReservation{Status::storeUnavailable, {}};
  std::set<std::int64_t> taken;
  for (const auto& kv : range->kvs) {
    // A tail that does not parse as a number leaves -1, which matches no place, since the places
    // tried start at 0.
    std::int64_t n = -1;
    const std::string_view tail = std::string_view(kv.key).substr(base.size());
    std::from_chars(tail.data(), tail.data() + tail.size(), n);
    taken.insert(n);
  }
  // Each place is a key created at most once, so two nodes never hand out the same place.
  for (std::int64_t n = 0; n < limit; ++n) {
    // The range only saves needless requests: with a limit of 3 and places 0 and 2 taken, place 1
    // is the only one tried. If another node creates it first, the loop moves on, and the result
    // is full.
    if (taken.contains(n)) continue;
    const std::string key = base + std::to_string(n);
    auto created = co_await client_.CreateIfAbsent(key, config_.nodeId, lease_.load());
    if (!created) co_return SharedReservation{Status::storeUnavailable, {}};
    if (!created->created) continue;
    {
      std::lock_guard lock(mu_);
      heldSlots_[key] = created->revision;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The release callback holds the node weakly, so a forward that outlives the node does not
    // keep it alive; releasing then does nothing.
    std::weak_ptr<Node> weak = weak_from_this();
    co_return SharedReservation{Status::reserved, [weak, key, released] {
                                  if (released->exchange(true)) return;
                                  auto self = weak.lock();
                                  if (!self) return;
                                  std::int64_t revision = 0;
                                  {
                                    std::lock_guard lock(self->mu_);
                                    // The revision is read now and not captured at reservation,
                                    // because registerAgain may have created the key anew under
                                    // another revision, or dropped the place after losing it to
                                    // another node.
                                    auto it = self->heldSlots_.find(key);
                                    if (it == self->heldSlots_.end()) return;
                                    revision = it->second;
                                    self->heldSlots_.erase(it);
                                  }
                                  // Called after the lock is dropped, since Release takes the same
                                  // mutex itself.
                                  self->Release(key, revision);
                                }};
  }
  co_return SharedReservation{Status::full, {}};
}

void Node::addRegistrar(Registrar registrar) {
  std::lock_guard lock(mu_);
  registrars_.push_back(std::move(registrar));
}

}  // namespace sshtunnel::cluster
