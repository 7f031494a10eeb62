// What passes through one forward: bytes each way and the connections carried. The forward kinds count as
// they copy, one relaxed add per buffer on counters the forward owns; nothing on that path locks or calls
// through a pointer.
#pragma once

#include "sshtunnel/metrics/tunnel_traffic_totals.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sshtunnel::ssh2 {

class TunnelTraffic {
 public:
  struct Snapshot {
    std::uint64_t bytesToService = 0;
    std::uint64_t bytesToVisitor = 0;
    std::int64_t openConnections = 0;
    std::uint64_t connections = 0;
  };

  // Joins the process-wide list that the metrics totals are read from.
  TunnelTraffic();
  // Leaves it, folding the final counts into the totals of its kind.
  ~TunnelTraffic();
  TunnelTraffic(const TunnelTraffic&) = delete;
  TunnelTraffic& operator=(const TunnelTraffic&) = delete;

  // Bytes written towards the user's service (from visitors), and back towards visitors.
  std::atomic<std::uint64_t> bytesToService{0};
  std::atomic<std::uint64_t> bytesToVisitor{0};

  void connectionOpened() {
    openConnections_.fetch_add(1, std::memory_order_relaxed);
    connections_.fetch_add(1, std::memory_order_relaxed);
  }
  void connectionClosed() { openConnections_.fetch_sub(1, std::memory_order_relaxed); }

  // The forward's kind ("http", "tcp" or "private-tcp"), once, when it starts. Until then the totals leave
  // this forward out, so that its bytes never move from one kind to another between two scrapes.
  void setKind(std::string_view protocol);

  Snapshot snapshot() const;

 private:
  friend struct TrafficList;
  std::atomic<std::int64_t> openConnections_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<int> kind_{-1};  // index into metrics::kTunnelProtocols
  // The process-wide list, under its own mutex.
  TunnelTraffic* prev_ = nullptr;
  TunnelTraffic* next_ = nullptr;
};

// Holds one carried connection open in the counts for as long as it lives.
class TrafficConnection {
 public:
  explicit TrafficConnection(TunnelTraffic& traffic) : traffic_(traffic) { traffic_.connectionOpened(); }
  ~TrafficConnection() { traffic_.connectionClosed(); }
  TrafficConnection(const TrafficConnection&) = delete;
  TrafficConnection& operator=(const TrafficConnection&) = delete;

 private:
  TunnelTraffic& traffic_;
};

// Totals over every forward there has been, by kind: live forwards' counts plus what ended ones left
// behind (what the metrics read, through metrics::Sources).
metrics::TunnelTrafficTotals tunnelTrafficTotals();

}  // namespace sshtunnel::ssh2
