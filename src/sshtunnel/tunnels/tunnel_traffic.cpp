#include "sshtunnel/tunnels/tunnel_traffic.h"

#include "sshtunnel/metrics/tunnel_traffic_totals.h"

#include <mutex>

namespace sshtunnel::ssh2 {

// Every live forward's counters, and what ended forwards left behind. A forward joins and leaves under the
// mutex, and a scrape sums under it too: each forward's counts are seen either live or folded into the
// totals, never both and never neither, so the totals only go up.
struct TrafficList {
  std::mutex mu;
  TunnelTraffic* head = nullptr;
  metrics::TunnelTrafficTotals ended;

  // Never destroyed: forwards may still end while the process exits.
  static TrafficList& get() {
    static auto* list = new TrafficList;
    return *list;
  }

  static void add(metrics::TunnelTrafficTotals::Kind& into, const TunnelTraffic& t) {
    into.bytesToService += t.bytesToService.load(std::memory_order_relaxed);
    into.bytesToVisitor += t.bytesToVisitor.load(std::memory_order_relaxed);
    into.connections += t.connections_.load(std::memory_order_relaxed);
  }

  static metrics::TunnelTrafficTotals totals() {
    auto& list = get();
    std::lock_guard lock(list.mu);
    metrics::TunnelTrafficTotals out = list.ended;
    for (const TunnelTraffic* t = list.head; t; t = t->next_) {
      const int kind = t->kind_.load(std::memory_order_relaxed);
      if (kind >= 0) add(out.kinds[static_cast<std::size_t>(kind)], *t);
    }
    return out;
  }
};

metrics::TunnelTrafficTotals tunnelTrafficTotals() { return TrafficList::totals(); }

TunnelTraffic::TunnelTraffic() {
  auto& list = TrafficList::get();
  std::lock_guard lock(list.mu);
  next_ = list.head;
  if (next_) next_->prev_ = this;
  list.head = this;
}

TunnelTraffic::~TunnelTraffic() {
  auto& list = TrafficList::get();
  std::lock_guard lock(list.mu);
  if (prev_) {
    prev_->next_ = next_;
  } else {
    list.head = next_;
  }
  if (next_) next_->prev_ = prev_;
  const int kind = kind_.load(std::memory_order_relaxed);
  if (kind >= 0) TrafficList::add(list.ended.kinds[static_cast<std::size_t>(kind)], *this);
}

void TunnelTraffic::setKind(std::string_view protocol) {
  for (std::size_t i = 0; i < metrics::kTunnelProtocols.size(); ++i) {
    if (protocol == metrics::kTunnelProtocols[i]) {
      int unset = -1;
      kind_.compare_exchange_strong(unset, static_cast<int>(i), std::memory_order_relaxed);
      return;
    }
  }
}

TunnelTraffic::Snapshot TunnelTraffic::snapshot() const {
  return Snapshot{bytesToService.load(std::memory_order_relaxed), bytesToVisitor.load(std::memory_order_relaxed),
                  openConnections_.load(std::memory_order_relaxed), connections_.load(std::memory_order_relaxed)};
}

}  // namespace sshtunnel::ssh2
