#include "sshtunnel/plugin/standalone_plugin_methods.h"

#include "sshtunnel/config/standalone.h"
#include "sshtunnel/forward/registry.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace sshtunnel {

namespace json = boost::json;

namespace {

constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kUnavailable = -32010;
constexpr std::size_t kDefaultListLimit = 10;
constexpr std::size_t kMaxCursorBytes = 64;

standaloneRPCError invalidParams(std::string message) { return standaloneRPCError{kInvalidParams, std::move(message)}; }

// The params as an object: absent and null read as empty; anything else that is not an object fails.
const json::object* paramsObject(const std::optional<json::value>& params, bool& ok) {
  static const json::object kEmpty;
  ok = true;
  if (!params || params->is_null()) return &kEmpty;
  if (!params->is_object()) {
    ok = false;
    return nullptr;
  }
  return &params->get_object();
}

// A string member: absent or null is "", another type is a failure.
bool stringMember(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

std::variant<json::value, standaloneRPCError> status() {
  if (!currentStandaloneConfig()) return standaloneRPCError{kUnavailable, "standalone configuration is unavailable"};
  json::object o;
  o["active_tunnels"] = tunnelRegistry().count();
  o["ok"] = true;
  return json::value(std::move(o));
}

std::variant<json::value, standaloneRPCError> listTunnels(const std::optional<json::value>& params) {
  bool ok = false;
  const json::object* p = paramsObject(params, ok);
  std::string cursor;
  std::int64_t limit = 0;
  if (!ok || !stringMember(*p, "cursor", cursor)) return invalidParams("invalid params");
  if (auto it = p->find("limit"); it != p->end() && !it->value().is_null()) {
    const json::value& v = it->value();
    if (v.is_int64()) {
      limit = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      limit = static_cast<std::int64_t>(v.get_uint64());
    } else {
      return invalidParams("invalid params");
    }
  }
  if (limit == 0) limit = kDefaultListLimit;
  if (limit < 1 || limit > static_cast<std::int64_t>(kDefaultListLimit)) {
    return invalidParams("limit must be between 1 and 10");
  }
  if (cursor.size() > kMaxCursorBytes) return invalidParams("cursor is too long");
  auto [page, next] = tunnelRegistry().list(cursor, static_cast<std::size_t>(limit));
  json::array tunnels;
  for (const auto& t : page) tunnels.emplace_back(standaloneTunnelJSON(t));
  json::object o;
  o["next_cursor"] = next;
  o["tunnels"] = std::move(tunnels);
  return json::value(std::move(o));
}

std::variant<json::value, standaloneRPCError> disconnectTunnel(const std::optional<json::value>& params) {
  bool ok = false;
  const json::object* p = paramsObject(params, ok);
  std::string id;
  if (!params || !ok || !stringMember(*p, "tunnel_id", id) || id.empty()) return invalidParams("tunnel_id is required");
  json::object o;
  o["disconnected"] = tunnelRegistry().disconnectTunnel(id);
  return json::value(std::move(o));
}

std::variant<json::value, standaloneRPCError> disconnectIdentity(const std::optional<json::value>& params) {
  bool ok = false;
  const json::object* p = paramsObject(params, ok);
  std::string id;
  if (!params || !ok || !stringMember(*p, "identity_id", id) || id.empty()) {
    return invalidParams("identity_id is required");
  }
  const std::int64_t connections = standaloneDisconnectConnections(id);
  const std::int64_t tunnels = tunnelRegistry().disconnectIdentity(id);
  json::object o;
  o["connections_disconnected"] = connections;
  o["disconnected"] = tunnels;
  return json::value(std::move(o));
}

std::variant<json::value, standaloneRPCError> reload() {
  if (auto r = reloadStandaloneConfig(); !r) {
    return standaloneRPCError{kUnavailable, sanitizeStandaloneValue(r.error().message(), 200)};
  }
  json::object o;
  o["reloaded"] = true;
  return json::value(std::move(o));
}

}  // namespace

std::variant<json::value, standaloneRPCError> handleStandalonePluginRequest(std::string_view method,
                                                                           const std::optional<json::value>& params) {
  if (method == "zelvio.status") return status();
  if (method == "zelvio.tunnels.list") return listTunnels(params);
  if (method == "zelvio.tunnels.disconnect") return disconnectTunnel(params);
  if (method == "zelvio.identities.disconnect") return disconnectIdentity(params);
  if (method == "zelvio.config.reload") return reload();
  return standaloneRPCError{-32601, "method not found"};
}

}  // namespace sshtunnel
