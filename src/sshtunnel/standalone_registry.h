// Process-wide tables of what users run: the authenticated connections of each identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sshtunnel {

// An identity as it appears everywhere: "standalone:<fingerprint>" or "plugin:<id>".
struct standalonePluginIdentity {
  std::string ID;
  std::string Fingerprint;
  std::string Label;
};

// The result of admission.
struct standaloneAuthSession {
  standalonePluginIdentity Identity;
  std::int64_t MaxTunnels = 0;  // 0: no per-identity limit
};

// Records an authenticated connection under its identity until the returned function is called. `close`
// ends the connection; it is called after the table's lock is released.
std::function<void()> standaloneTrackConnection(const standaloneAuthSession& session, std::function<void()> close);

// Closes every recorded connection of the identity; returns how many.
std::int64_t standaloneDisconnectConnections(const std::string& identityID);

std::int64_t standaloneTrackedConnectionCount();

}  // namespace sshtunnel
