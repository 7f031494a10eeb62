// The operator's admin listener, behind one shared token: disconnecting every HTTP tunnel of an account,
// read-only views of the live tunnels and identities, and a status page for a browser.
#pragma once

#include "http/server.h"
#include "sshtunnel/tunnels/registry.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::http {

inline constexpr const char* kAdminDisconnectUserPath = "/admin/tunnels/disconnect-user";
inline constexpr const char* kAdminTokenHeader = "X-Zelvio-Admin-Token";
// Read-only views (GET), paged with the registry's cursors: ?cursor=<last id of the previous page>&limit=N.
inline constexpr const char* kAdminTunnelsPath = "/api/tunnels";
inline constexpr const char* kAdminIdentitiesPath = "/api/identities";
// The status page, and where its disconnect buttons post.
inline constexpr const char* kAdminPagePath = "/";
inline constexpr const char* kAdminPageDisconnectPath = "/disconnect";

// Removes from the host routing table every route whose forward belongs to the account (its identity
// id), cancels those forwards and returns the host names removed, in no particular order.
using CancelPfsForUserFunc = std::function<std::vector<std::string>(const std::string& userID)>;

// What the admin API acts on: the server's tunnels and connections (without a cluster), and how an
// account's HTTP routes are removed (CancelPfsForUser on the server's host routes). Both outlive the handler.
struct AdminState {
  TunnelState& tunnels;
  CancelPfsForUserFunc cancelPfsForUser;
};

// Whether the request carries `token` in "X-Zelvio-Admin-Token" or, when that header is empty, in
// "Authorization" (with or without "Bearer "). An empty configured token authorises nothing.
bool authorizedAdminRequest(const Request& req, std::string_view token);
// The status page's rule: authorizedAdminRequest, or HTTP Basic credentials whose password is the token
// (the user name is not looked at), which is what a browser can send by itself.
bool authorizedAdminPageRequest(const Request& req, std::string_view token);

// The admin listener's router: "/admin/tunnels/disconnect-user" (any method reaches it; it checks the
// method itself), the views and the status page on the live-tunnel registry, and 404 for every other path.
// The admin listener's screen (ServerOptions::screen): the path and the token are checked from the header,
// so a request that would be answered 404 or 401 is answered before its body is read.
std::function<std::optional<Response>(const Request&)> NewAdminScreen(std::string token);
Handler NewAdminHandler(std::string token, AdminState state);

}  // namespace sshtunnel::http
