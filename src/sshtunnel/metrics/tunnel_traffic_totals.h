// Process-wide totals of what the forwards carried, read at collection from their owner. Totals only: a
// series per tunnel would grow without bound with the tunnels users open.
#pragma once

#include <array>
#include <cstdint>

namespace sshtunnel::metrics {

// The forward kinds, in the order of TunnelTrafficTotals::kinds, as the "protocol" label names them.
inline constexpr std::array<const char*, 3> kTunnelProtocols = {"http", "tcp", "private-tcp"};

struct TunnelTrafficTotals {
  struct Kind {
    std::uint64_t bytesToService = 0;  // from visitors into the tunnel, towards the user's service
    std::uint64_t bytesToVisitor = 0;  // from the user's service back to visitors
    std::uint64_t connections = 0;     // connections carried, ever
  };
  std::array<Kind, kTunnelProtocols.size()> kinds{};
};

// Must be callable from any thread at any time once installed, and never go down between two calls
// (installed through metrics::Sources).
using TunnelTrafficRead = TunnelTrafficTotals (*)();

}  // namespace sshtunnel::metrics
