// The operator's plugin process as the rest of the server sees it: the current runtime (or none), who owns
// authentication, and replacement on start-up and reload.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>

namespace sshtunnel {

class standalonePluginRuntime {
 public:
  virtual ~standalonePluginRuntime() = default;
  // The manifest's "auth_mode" ("plugin" when the plugin owns authentication).
  virtual std::string manifestAuthMode() const = 0;
  // Whether the manifest subscribes to an event ("auth.check", "tunnel.check", ...).
  virtual bool subscribes(const std::string& event) const = 0;
  // Kills the process group; idempotent.
  virtual void markDead() = 0;
};

// The plugin currently serving calls, or null. Callers keep the pointer for the whole operation.
std::shared_ptr<standalonePluginRuntime> currentStandalonePlugin();

// Whether the plugin, not the authorized_keys file, owns authentication: always for auth-mode "plugin",
// for "auto" when the given runtime's manifest says so, never for "keys".
bool standalonePluginOwnsAuth(const standalonePluginRuntime* plugin);

// Starts the configured plugin command and makes it current (or clears the current plugin when no command
// is configured).
base::Result<void> replaceStandalonePlugin();

}  // namespace sshtunnel
