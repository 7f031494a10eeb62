// Taking a name over. A client whose connection dropped comes back on a new connection while the old one
// still holds its names, until keep-alive notices the drop. With TUNNEL_TAKEOVER on, a request of the same
// identity for a name (host name, private alias or public port) that a forward of another of its
// connections holds ends that forward and gets the name at once, so links shared before keep working.
// Another identity never takes a name over, and forwards of one connection never take each other's.
#pragma once

#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/session/port_forward.h"

#include <memory>
#include <string>

namespace sshtunnel {

// Whether `asker` may take over what `holder` holds: the setting is on, and both belong to one (non-empty)
// identity but to different connections.
bool mayTakeOver(const ssh2::PortForward& holder, const ssh2::PortForward& asker);

// The forward holding `key` in `table` when `asker` may take it over; null otherwise.
std::shared_ptr<ssh2::PortForward> takeoverCandidate(const ForwardTable& table, const std::string& key,
                                                     const ssh2::PortForward& asker);

// Claims `key` for pf. With a `holder` found earlier (takeoverCandidate), the key moves from it to pf only
// while it still maps to that holder, so of several requests that found one holder exactly one wins; the
// holder then ends (marked as taken over, its user told where from, cancelled after the table's lock is
// released). A key its holder let go of meanwhile is claimed like a free one; a pf whose context has ended
// takes nothing over. False when the key is taken.
bool claimOrTakeOver(ForwardTable& table, const std::string& key, const std::shared_ptr<ssh2::PortForward>& holder,
                     const std::shared_ptr<ssh2::PortForward>& pf);
// The same through the table's ClaimAsync, for tables a shared store backs: a takeover stays within this
// process (the holder is a forward here), a fresh claim may be refused because the store is out of reach.
boost::asio::awaitable<ClaimOutcome> claimOrTakeOverAsync(ForwardTable& table, const std::string& key,
                                                          const std::shared_ptr<ssh2::PortForward>& holder,
                                                          const std::shared_ptr<ssh2::PortForward>& pf);

}  // namespace sshtunnel
