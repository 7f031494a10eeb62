// The table from public host name to the live HTTP forward serving it. Keys are compared byte for byte:
// callers store and look up lower-case host names without a port.
#pragma once

#include "sshtunnel/forward/forward_table.h"
#include "sshtunnel/session/port_forward.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sshtunnel::http {

// The process's routing table (one per process until a server object owns the shared tables).
ForwardTable& hostRoutes();
// Puts another backing behind hostRoutes() (a store several nodes share); at start-up only, before any
// listener accepts.
void installHostRoutes(std::shared_ptr<ForwardTable> table);

// Its number of entries ("active_http_tunnels").
std::int64_t ActiveTunnels();
// The forward stored under the name, or null.
std::shared_ptr<ssh2::PortForward> GetPfForHost(const std::string& host);
// True when the name was free and now maps to pf; a taken name (even by pf itself) changes nothing.
bool ClaimPfForHost(const std::string& host, const std::shared_ptr<ssh2::PortForward>& pf);
// Removes the name only while it still maps to this very record, so a forward that lost its name never
// removes a newer owner's entry.
bool DeletePfForHostIf(const std::string& host, const ssh2::PortForward* pf);
// Removes every name whose forward belongs to the user and cancels those forwards (after the lock is
// released); returns the names removed.
std::vector<std::string> CancelPfsForUser(const std::string& userID);

}  // namespace sshtunnel::http
