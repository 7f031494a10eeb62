/*
 * Keeps the current plugin runtime in a process-wide pointer and decides whether the plugin owns
 * authentication. Readers copy the pointer under a shared lock, so a runtime they hold stays
 * allocated after the global pointer is cleared.
 */
#include "sshtunnel/standalone_plugin.h"

#include "sshtunnel/settings.h"

#include <mutex>
#include <shared_mutex>

namespace sshtunnel {
namespace {

std::shared_mutex g_plugin_mu;
std::shared_ptr<standalonePluginRuntime> g_plugin;

std::string trim_space(const std::string& s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::shared_ptr<standalonePluginRuntime> currentStandalonePlugin() {
  std::shared_lock lock(g_plugin_mu);
  return g_plugin;
}

bool standalonePluginOwnsAuth(const standalonePluginRuntime* plugin) {
  const std::string& mode = settings().auth_mode;
  if (mode == "plugin") return true;
  if (mode == "auto") return plugin != nullptr && plugin->manifestAuthMode() == "plugin";
  return false;
}

base::Result<void> replaceStandalonePlugin() {
  // A command of spaces alone trims to empty and counts as not configured.
  if (trim_space(settings().plugin_command).empty()) {
    std::shared_ptr<standalonePluginRuntime> old;
    {
      std::unique_lock lock(g_plugin_mu);
      old = std::move(g_plugin);
    }
    // markDead runs after the lock is released, so a slow kill does not hold up readers.
    if (old) old->markDead();
    return {};
  }
  // The plugin process bridge is not part of this build yet.
  return base::Error("plugin processes are not supported by this build");
}

}  // namespace sshtunnel
