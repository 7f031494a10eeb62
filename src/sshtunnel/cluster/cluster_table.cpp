/*
 * Keeps a node's table of forwards in step with name claims in a store shared by the cluster. Each
 * operation works on the local table and pairs it with a claim or release through the node, while
 * a map under a mutex remembers the store revision of each claim. Claims come in two orders: local
 * first with the store asked in the background, or store first with the caller waiting. When the
 * store turns out to favour another node, the local forward is ended.
 */
#include "sshtunnel/cluster/cluster_table.h"

#include "async/task.h"
#include "base/fill.h"
#include "log/colour.h"
#include "log/logger.h"
#include "sshtunnel/session/connection_context.h"

#include <string_view>

namespace sshtunnel::cluster {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHeldElsewhereText =
    "Forward of %s ended: another node of the cluster holds the name since this one lost the store\r\n";

}  // namespace

ClusterTable::ClusterTable(std::shared_ptr<Node> node, std::string storePrefix)
    : node_(std::move(node)), storePrefix_(std::move(storePrefix)) {}

std::shared_ptr<ClusterTable> ClusterTable::Create(std::shared_ptr<Node> node, const std::string& space) {
  auto table = std::make_shared<ClusterTable>(node, node->prefix() + "/" + space + "/");
  // The table owns the node, so callbacks holding a strong pointer would keep both alive in a
  // cycle. Once the table is gone they do nothing.
  std::weak_ptr<ClusterTable> weak = table;
  node->addRegistrar(Node::Registrar{
      .holdings =
          [weak] {
            std::vector<Holding> out;
            if (auto self = weak.lock()) {
              std::lock_guard lock(self->mu_);
              // Names still at revision 0 are listed too, so claims the store has not yet
              // confirmed are reported as well.
              for (const auto& [key, revision] : self->revisions_) out.push_back({self->storeKey(key), revision});
            }
            return out;
          },
      .confirmed =
          [weak](const std::string& storeKey, std::int64_t revision) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mu_);
            // Store keys carry the table's prefix: with "p/s/", the key "p/s/web" is cut back to
            // "web". A name let go of in the meantime is not added again.
            auto it = self->revisions_.find(storeKey.substr(self->storePrefix_.size()));
            if (it != self->revisions_.end()) it->second = revision;
          },
      .lost =
          [weak](const std::string& storeKey, const std::string& holderNode) {
            if (auto self = weak.lock()) self->lost(storeKey, holderNode);
          },
  });
  return table;
}

std::shared_ptr<ssh2::PortForward> ClusterTable::Get(const std::string& key) const { return local_.Get(key); }

bool ClusterTable::Claim(const std::string& key, const std::shared_ptr<ssh2::PortForward>& pf) {
  if (node_->holderElsewhere(storeKey(key))) return false;
  if (!local_.Claim(key, pf)) return false;
  {
    std::lock_guard lock(mu_);
    // Revision 0 marks a name held locally but not yet confirmed by the store. The caller gets
    // true on that basis, before the store has answered.
    revisions_[key] = 0;
  }
  auto self = shared_from_this();
  async::spawn(
      node_->background(),
      [self, key]() -> asio::awaitable<void> {
        const StoreClaim claim = co_await self->node_->Claim(self->storeKey(key));
        if (claim.outcome == ClaimOutcome::claimed) {
          bool kept = false;
          {
            std::lock_guard lock(self->mu_);
            // The mutex is not held during the store's round trip, so the forward may have been
            // removed and its entry erased by now.
            auto it = self->revisions_.find(key);
            if (it != self->revisions_.end() && it->second == 0) {
              it->second = claim.createRevision;
              kept = true;
            }
          }
          // Let go of meanwhile: the store's key goes too.
          if (!kept) self->node_->Release(self->storeKey(key), claim.createRevision);
        } else if (claim.outcome == ClaimOutcome::taken) {
          // The claim's answer is not used to name the holder, so the log record carries an empty
          // one.
          self->lost(self->storeKey(key), std::string());
        }
        // Out of reach: registered when the store comes back.
      },
      "cluster claim");
  return true;
}

asio::awaitable<ClaimOutcome> ClusterTable::ClaimAsync(const std::string& key,
                                                       const std::shared_ptr<ssh2::PortForward>& pf) {
  // Known taken here or elsewhere: no round trip.
  if (local_.Get(key) || node_->holderElsewhere(storeKey(key))) co_return ClaimOutcome::taken;
  const StoreClaim claim = co_await node_->Claim(storeKey(key));
  if (claim.outcome != ClaimOutcome::claimed) co_return claim.outcome;
  // Another local claim may have won the name during the wait; the key just gained in the store is
  // then given back under its own revision.
  if (!local_.Claim(key, pf)) {
    node_->Release(storeKey(key), claim.createRevision);
    co_return ClaimOutcome::taken;
  }
  {
    std::lock_guard lock(mu_);
    revisions_[key] = claim.createRevision;
  }
  co_return ClaimOutcome::claimed;
}

// Returns 0 both for an unknown name and for one without a confirmed revision, so callers cannot
// tell the two apart.
std::int64_t ClusterTable::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = revisions_.find(key);
  if (it == revisions_.end()) return 0;
  const std::int64_t revision = it->second;
  revisions_.erase(it);
  return revision;
}

bool ClusterTable::DeleteIf(const std::string& key, const ssh2::PortForward* pf) {
  if (!local_.DeleteIf(key, pf)) return false;
  // Reached only after the local delete succeeded; a call that removes nothing leaves the store's
  // key alone.
  node_->Release(storeKey(key), forget(key));
  return true;
}

bool ClusterTable::Replace(const std::string& key, const ssh2::PortForward* holder,
                           const std::shared_ptr<ssh2::PortForward>& pf) {
  // The name stays with this node, so the store's key and the recorded revision carry over to the
  // new forward.
  return local_.Replace(key, holder, pf);
}

std::vector<ForwardTable::Entry> ClusterTable::RemoveIf(const std::function<bool(const ssh2::PortForward&)>& match) {
  auto removed = local_.RemoveIf(match);
  for (const auto& [key, pf] : removed) node_->Release(storeKey(key), forget(key));
  return removed;
}

std::int64_t ClusterTable::Size() const { return local_.Size(); }

std::optional<RemoteHolder> ClusterTable::RemoteHolderOf(const std::string& key) const {
  // A name held here has no remote holder to report, even if the node knows of one.
  if (local_.Get(key)) return std::nullopt;
  return node_->holderElsewhere(storeKey(key));
}

void ClusterTable::lost(const std::string& fullKey, const std::string& holderNode) {
  const std::string key = fullKey.substr(storePrefix_.size());
  auto pf = local_.Get(key);
  // Deleting only this very forward makes the ending happen once if two notices arrive together.
  // It also comes before the cancel, so a later DeleteIf for it finds nothing and releases nothing
  // in the store.
  if (!pf || !local_.DeleteIf(key, pf.get())) return;
  (void)forget(key);  // the store's key is the other node's: nothing of ours to delete
  logging::warn("Forward ended: its name is held by another node", {{"name", key}, {"holder", holderNode}});
  if (auto w = sessionWriterFromContext(pf->Ctx.get())) {
    writeColoured(*w, logging::Red, base::Fill(kHeldElsewhereText, {key}));
  }
  if (pf->Cancel) pf->Cancel();
}

}  // namespace sshtunnel::cluster
