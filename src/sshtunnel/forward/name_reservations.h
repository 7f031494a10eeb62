// Names whose holder let them go, kept for that holder's identity for a while (NAME_RESERVATION_TIME).
// People put a tunnel's name into links, webhooks and bookmarks; when the holder's connection drops, the
// next identity to ask (the same word is what the same client address and user name produce) must not
// receive the holder's visitors. Within the time another identity is refused the name, or given the next
// word; the identity that held it gets it back at once.
#pragma once

#include "sshtunnel/session/port_forward.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sshtunnel {

class NameReservations {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps `key` for `identity` for `time` from now; nothing when either is empty or the time is not positive.
  void Keep(const std::string& key, const std::string& identity, Clock::duration time, Clock::time_point now = Clock::now());
  // Whether `key` is kept for an identity other than `identity` (an empty identity is nobody's).
  bool KeptForAnother(const std::string& key, std::string_view identity, Clock::time_point now = Clock::now());
  std::size_t size() const;
  void Clear();

 private:
  struct Kept {
    std::string identity;
    Clock::time_point until;
  };
  void sweep(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
  Clock::time_point lastSweep_{};
};

// Keys of the three kinds of name, which never collide.
std::string hostNameKey(std::string_view host);
std::string aliasNameKey(std::string_view aliasAndPort);
std::string portNameKey(std::uint32_t port);

// The identity of the connection a forward belongs to; empty when it has none.
std::string forwardIdentity(const ssh2::PortForward& pf);
// Whether `identity` may not take the name now because it is kept in `kept` for another identity.
bool nameKeptForAnother(NameReservations& kept, const std::string& key, std::string_view identity);
// Keeps the name for the forward's identity for NAME_RESERVATION_TIME; called as the forward lets it go.
void keepReleasedName(NameReservations& kept, const std::string& key, const std::string& identity);

// Whether a forward that is ending went with its connection (a drop, a close, the client gone) rather than
// on its own while the connection lives on (the client cancelled it, an operator ended that one tunnel).
// Only the first kind keeps its name: a holder that lets a name go on purpose frees it at once. A forward
// whose name a newer connection of its identity took over (PortForward::TakenOver) is of the second kind
// even when its connection is gone by then: the name has a holder again, and the kinds check that first.
bool endedWithItsConnection(const std::weak_ptr<ssh::ConnectionService>& connection);

}  // namespace sshtunnel
