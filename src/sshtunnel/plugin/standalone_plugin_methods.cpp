/*
 * Answers the requests a plugin makes of the server, either synchronously on this process's own
 * tunnel state or in a coroutine that asks the cluster's operations when there are any. Both paths
 * share the parameter parsing and the result builders, so a method accepts the same input and
 * answers in the same shape on either. Parameters are checked before anything is listed or
 * disconnected, and bad input comes back as an RPC error value. Without a cluster, and for the
 * methods it does not cover, the coroutine hands over to the synchronous dispatcher.
 */
#include "sshtunnel/plugin/standalone_plugin_methods.h"

#include "sshtunnel/config/standalone.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/plugin/cluster_operations.h"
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
// Serves both as the default page size and as the upper bound in listParams, whose error text
// spells out the 10 and has to change with it.
constexpr std::size_t kDefaultListLimit = 10;
constexpr std::size_t kMaxCursorBytes = 64;

standaloneRPCError invalidParams(std::string message) { return standaloneRPCError{kInvalidParams, std::move(message)}; }

// The params as an object: absent and null read as empty; anything else that is not an object fails.
const json::object* paramsObject(const std::optional<json::value>& params, bool& ok) {
  // Static because its address is returned: the result points either here or into the caller's
  // `params`, which therefore has to outlive it.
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
  // `out` is left untouched when the member is absent or null, so a caller has to pass in an empty
  // string to read that as "".
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

// Only the status method asks this; listing and disconnecting go ahead without a loaded
// configuration.
std::optional<standaloneRPCError> statusUnavailable() {
  if (currentStandaloneConfig()) return std::nullopt;
  return standaloneRPCError{kUnavailable, "standalone configuration is unavailable"};
}

// A boost::json object keeps insertion order, so the alphabetical key order promised to the plugin
// comes from the order of these assignments. The same holds for the other result builders.
json::value statusResult(std::int64_t activeTunnels) {
  json::object o;
  o["active_tunnels"] = activeTunnels;
  o["ok"] = true;
  return o;
}

std::variant<json::value, standaloneRPCError> status(const TunnelState& tunnels) {
  if (auto unavailable = statusUnavailable()) return *unavailable;
  return statusResult(tunnels.registry.count());
}

struct ListParams {
  std::string cursor;
  std::size_t limit = kDefaultListLimit;
};

// Checks the paging parameters for both list paths. A missing, null or zero limit becomes 10,
// while -1 and 11 are refused by the range check and 2.0 by the type check, because it is a
// double. The cursor is passed on as received; only its type and length are checked here.
std::variant<ListParams, standaloneRPCError> listParams(const std::optional<json::value>& params) {
  bool ok = false;
  const json::object* p = paramsObject(params, ok);
  std::string cursor;
  std::int64_t limit = 0;
  if (!ok || !stringMember(*p, "cursor", cursor)) return invalidParams("invalid params");
  if (auto it = p->find("limit"); it != p->end() && !it->value().is_null()) {
    const json::value& v = it->value();
    if (v.is_int64()) {
      // Compared before the cast, so that a value above INT64_MAX is refused and cannot wrap to a
      // negative limit.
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
  // Counts bytes, not characters: 64 are accepted, 65 are refused.
  if (cursor.size() > kMaxCursorBytes) return invalidParams("cursor is too long");
  return ListParams{std::move(cursor), static_cast<std::size_t>(limit)};
}

// `describe` maps a page element to its tunnel record, since the local registry pages plain
// tunnels and the cluster pages views that contain one. An empty page gives an empty array, not a
// missing key.
template <class Tunnels, class Describe>
json::value listResult(const Tunnels& page, const std::string& next, Describe describe) {
  json::array tunnels;
  for (const auto& t : page) tunnels.emplace_back(standaloneTunnelJSON(describe(t)));
  json::object o;
  o["next_cursor"] = next;
  o["tunnels"] = std::move(tunnels);
  return o;
}

std::variant<json::value, standaloneRPCError> listTunnels(const TunnelState& tunnels,
                                                          const std::optional<json::value>& params) {
  auto parsed = listParams(params);
  if (auto* err = std::get_if<standaloneRPCError>(&parsed)) return *err;
  const auto& p = std::get<ListParams>(parsed);
  auto [page, next] = tunnels.registry.list(p.cursor, p.limit);
  // The explicit `const auto&` return type makes the lambda hand back a reference; a plain `auto`
  // would copy each tunnel record.
  return listResult(page, next, [](const standalonePluginTunnel& t) -> const auto& { return t; });
}

// The id a disconnect names ("tunnel_id" or "identity_id"); `required` when it is missing or empty.
std::variant<std::string, standaloneRPCError> idParam(const std::optional<json::value>& params, std::string_view key,
                                                      const char* required) {
  // `p` is null when `ok` is false, so the `ok` test has to stay ahead of the dereference in the
  // condition below. A wrong type, such as a numeric id, gives the same "required" message as a
  // missing one.
  bool ok = false;
  const json::object* p = paramsObject(params, ok);
  std::string id;
  if (!params || !ok || !stringMember(*p, key, id) || id.empty()) return invalidParams(required);
  return id;
}

// A false `found` is still a successful answer, not an RPC error.
json::value tunnelDisconnected(bool found) {
  json::object o;
  o["disconnected"] = found;
  return o;
}

std::variant<json::value, standaloneRPCError> disconnectTunnel(TunnelState& tunnels,
                                                               const std::optional<json::value>& params) {
  auto id = idParam(params, "tunnel_id", "tunnel_id is required");
  if (auto* err = std::get_if<standaloneRPCError>(&id)) return *err;
  return tunnelDisconnected(tunnels.registry.disconnectTunnel(std::get<std::string>(id)));
}

// Here "disconnected" is a number of tunnels, whereas tunnelDisconnected puts a boolean under the
// same key.
json::value identityDisconnected(std::int64_t connections, std::int64_t tunnels) {
  json::object o;
  o["connections_disconnected"] = connections;
  o["disconnected"] = tunnels;
  return o;
}

std::variant<json::value, standaloneRPCError> disconnectIdentity(TunnelState& state,
                                                                 const std::optional<json::value>& params) {
  auto id = idParam(params, "identity_id", "identity_id is required");
  if (auto* err = std::get_if<standaloneRPCError>(&id)) return *err;
  // The connections first, so that none of them opens a new tunnel between the two sweeps.
  const std::int64_t connections = state.connections.disconnectIdentity(std::get<std::string>(id));
  const std::int64_t tunnels = state.registry.disconnectIdentity(std::get<std::string>(id));
  return identityDisconnected(connections, tunnels);
}

// The error text is sent to the plugin, so it is first stripped of control characters, line breaks
// included, and cut to 200 bytes.
std::variant<json::value, standaloneRPCError> reload() {
  if (auto r = reloadStandaloneConfig(); !r) {
    return standaloneRPCError{kUnavailable, sanitizeStandaloneValue(r.error().message(), 200)};
  }
  json::object o;
  o["reloaded"] = true;
  return json::value(std::move(o));
}

}  // namespace

// Names are matched exactly, including case. Status and reload ignore `params` altogether, so
// malformed ones do not make them fail.
std::variant<json::value, standaloneRPCError> handleStandalonePluginRequest(TunnelState& tunnels,
                                                                           std::string_view method,
                                                                           const std::optional<json::value>& params) {
  if (method == "zelvio.status") return status(tunnels);
  if (method == "zelvio.tunnels.list") return listTunnels(tunnels, params);
  if (method == "zelvio.tunnels.disconnect") return disconnectTunnel(tunnels, params);
  if (method == "zelvio.identities.disconnect") return disconnectIdentity(tunnels, params);
  if (method == "zelvio.config.reload") return reload();
  return standaloneRPCError{-32601, "method not found"};
}

// `method` and `params` are taken by value so that the coroutine frame owns them across
// suspensions; a view or reference could dangle. `tunnels` stays a reference and has to outlive
// the coroutine.
boost::asio::awaitable<std::variant<json::value, standaloneRPCError>> awaitStandalonePluginRequest(
    TunnelState& tunnels, std::string method, std::optional<json::value> params) {
  const auto ops = clusterOperations();
  if (!ops) co_return handleStandalonePluginRequest(tunnels, method, params);
  if (method == "zelvio.status") {
    // This node's own configuration decides, before the cluster is asked for a count.
    if (auto unavailable = statusUnavailable()) co_return *unavailable;
    auto counting = ops->tunnelCount();
    const auto counted = co_await std::move(counting);
    co_return statusResult(counted.value);
  }
  if (method == "zelvio.tunnels.list") {
    auto parsed = listParams(params);
    if (auto* err = std::get_if<standaloneRPCError>(&parsed)) co_return *err;
    // Non-const so that the cursor can be moved out; that leaves `limit` intact, so the order in
    // which the two arguments are evaluated does not matter.
    auto& p = std::get<ListParams>(parsed);
    auto listing = ops->tunnels(std::move(p.cursor), p.limit);
    const auto listed = co_await std::move(listing);
    // The lambda returns references into `listed`, which lives in the coroutine frame until the
    // JSON has been built.
    co_return listResult(listed.value.items, listed.value.next,
                         [](const standaloneTunnelView& v) -> const auto& { return v.Tunnel; });
  }
  if (method == "zelvio.tunnels.disconnect") {
    auto id = idParam(params, "tunnel_id", "tunnel_id is required");
    if (auto* err = std::get_if<standaloneRPCError>(&id)) co_return *err;
    auto disconnecting = ops->disconnectTunnel(std::move(std::get<std::string>(id)));
    const auto found = co_await std::move(disconnecting);
    co_return tunnelDisconnected(found.value);
  }
  if (method == "zelvio.identities.disconnect") {
    auto id = idParam(params, "identity_id", "identity_id is required");
    if (auto* err = std::get_if<standaloneRPCError>(&id)) co_return *err;
    // One cluster call returns both counts, where the local path makes two sweeps itself.
    auto disconnecting = ops->disconnectIdentity(std::move(std::get<std::string>(id)));
    const auto done = co_await std::move(disconnecting);
    co_return identityDisconnected(done.value.connections, done.value.tunnels);
  }
  // Reload and unknown names end up here, so a reload goes through reloadStandaloneConfig and not
  // through the cluster operations.
  co_return handleStandalonePluginRequest(tunnels, method, params);
}

}  // namespace sshtunnel
