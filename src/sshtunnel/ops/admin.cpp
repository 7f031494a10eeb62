/*
 * Answers the operator's HTTP requests: JSON views of tunnels and identities, a disconnect by user
 * id, and an HTML status page with its disconnect form. NewAdminScreen builds a check on path and
 * credentials alone, NewAdminHandler a coroutine that dispatches by path, and each endpoint checks
 * the credentials again before it looks at method or input. The work then goes through small
 * helpers that ask the cluster operations when there are any and this process's tables otherwise.
 * Nodes that did not answer are gathered in a vector passed by reference. The form answers with a
 * redirect whose short code the status page turns back into a fixed text.
 */
#include "sshtunnel/ops/admin.h"

#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/ops/status_page.h"
#include "sshtunnel/plugin/cluster_operations.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include "log/logger.h"
#include "ssh/base64.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <tuple>
#include <variant>

namespace sshtunnel::http {
namespace {

namespace bhttp = beast::http;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kUnauthorized = "unauthorized";
constexpr const char* kMethodNotAllowed = "method not allowed";
constexpr const char* kInvalidJSON = "invalid json";
constexpr const char* kUserIDRequired = "user_id required";
constexpr const char* kLogDisconnected = "Disconnected tunnels for banned user";
constexpr const char* kInvalidQuery = "invalid query";
constexpr const char* kCursorTooLong = "cursor is too long";
// The numbers in this text are written out by hand and have to follow kMaxViewLimit.
constexpr const char* kLimitRange = "limit must be between 1 and 100";
constexpr const char* kInvalidForm = "invalid form";
constexpr const char* kDisconnectTargetRequired = "tunnel_id or identity_id required";
constexpr const char* kLogPageTunnel = "Disconnected tunnel from the admin page";
constexpr const char* kLogPageIdentity = "Disconnected identity from the admin page";
constexpr const char* kLogPageWrongToken = "Admin page disconnect refused: wrong token";

// Pages of the views: as the plugin's list pages by default, larger on request. A cursor is the last id of
// a page; identity ids run to a little over 200 bytes.
constexpr std::size_t kDefaultViewLimit = 10;
constexpr std::size_t kMaxViewLimit = 100;
constexpr std::size_t kMaxCursorBytes = 256;
// The status page shows this many of each list before its "More" link.
constexpr std::size_t kPageRows = 50;
// The charset parameter asks the browser to encode the user name and password as UTF-8 before
// base64, so a non-ASCII token compares equal byte for byte.
constexpr const char* kBasicRealm = "Basic realm=\"sshtunnel admin\", charset=\"UTF-8\"";
// With a cluster: the nodes whose part is missing from an answer because they did not answer in time.
constexpr const char* kUnreachableHeader = "X-Sshtunnel-Nodes-Unreachable";

// White space as Unicode defines it, so an id pasted with a no-break space still matches.
std::size_t spaceAt(std::string_view s, std::size_t i, bool backwards) {
  // The result is the length in bytes of the white space found at i, or 0 for none. Going through
  // unsigned char keeps bytes from 0x80 up from turning negative in the comparisons.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (!backwards) {
    const unsigned char c = byte(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+0085 and U+00A0 are the white space characters that take two bytes in UTF-8: C2 85 and C2
    // A0.
    if (c == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
      // Puts together the code point of a three-byte sequence: E2 80 89 gives 0x2000 | 0x000 |
      // 0x09 = 0x2009, a thin space. The value means something only if the lead and continuation
      // bytes pass the checks in the condition below.
      const unsigned cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      if ((c & 0xF0) == 0xE0 && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80 &&
          (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000)) {
        return 3;
      }
    }
    return 0;
  }
  // Looking back from the end at index i (exclusive): try each sequence length that could end there.
  for (std::size_t len = 1; len <= 3 && len <= i; ++len) {
    // The length must be exactly len, so that the sequence ends at i. With "a" C2 A0 and i = 3,
    // len 1 sees a lone A0 and gets 0, then len 2 sees C2 A0 and matches.
    if (spaceAt(s, i - len, false) == len) return len;
  }
  return 0;
}

// Returns a view into s, not a copy, so the result is valid only while the caller's string is.
// Text that is all white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto n = spaceAt(s, begin, false);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto n = spaceAt(s, end, true);
    // The second test keeps end from passing begin, which would wrap the length given to substr.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

// Comparing fixed-size digests in constant time reveals neither the token's length nor how much of a
// guess was right.
bool tokenMatches(std::string_view presented, std::string_view token) {
  // With no token configured nothing matches, not even an empty credential, whose digest would
  // otherwise equal that of the empty token.
  if (token.empty() || presented.empty()) return false;
  const auto got = sha256(presented);
  const auto want = sha256(token);
  return CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

// Folds only A to Z and leaves other bytes as they are, so the result does not depend on the
// locale.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The "user_id" of the first JSON value of the body. Like a struct decoder: null (as the whole value or
// as "user_id") leaves the id empty, unknown keys are ignored, keys match regardless of ASCII case, and
// anything after the first value is not looked at.
std::optional<std::string> decodeUserID(std::string_view body) {
  json::parse_options opt;
  // Limits how deeply arrays and objects may nest, counting those under ignored keys; a deeper
  // body is a parse error and gives nullopt.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  json::stream_parser parser({}, opt);
  boost::system::error_code ec;
  // write_some stops at the end of the first complete value and leaves the rest unread, where
  // write would report the extra characters as an error.
  parser.write_some(body.data(), body.size(), ec);
  // A top-level number such as 12 is known to be complete only when the input ends, so finish has
  // to say so. For a body that is empty or cut short it sets the error instead.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  const json::value v = parser.release();
  std::string id;
  if (v.is_null()) return id;
  if (!v.is_object()) return std::nullopt;
  bool bad = false;
  // Keys that differ only in case are separate members and are visited in order, so the last
  // string wins: {"User_ID":"a","user_id":"b"} gives "b". A null leaves an earlier string in
  // place.
  for (const auto& kv : v.get_object()) {
    if (!asciiEqualFold(kv.key(), "user_id")) continue;
    if (kv.value().is_string()) {
      id = std::string(kv.value().get_string());
    } else if (!kv.value().is_null()) {
      // A user_id of another type, such as a number, refuses the whole body, even if another
      // spelling of the key held a usable string.
      bad = true;
    }
  }
  if (bad) return std::nullopt;
  return id;
}

// A JSON string as the usual encoders write it: HTML-significant characters and the JavaScript line
// separators escaped, so the body is safe to embed anywhere.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The continue in these cases belongs to the for loop, so an escaped character skips the code
    // after the switch.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two bytes that followed E2; the loop's own increment steps over E2 itself.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// An empty list is written as null, not as [], and the body ends in a newline: two hosts give
// {"disconnected_hosts":["a","b"],"count":2}. The host names go through appendJSONString because
// the object is put together by hand.
std::string disconnectResponseBody(const std::vector<std::string>& hosts) {
  std::string out = "{\"disconnected_hosts\":";
  if (hosts.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (i > 0) out += ',';
      appendJSONString(out, hosts[i]);
    }
    out += ']';
  }
  out += ",\"count\":" + std::to_string(hosts.size()) + "}\n";
  return out;
}

// "[a b]": the host list as a log value.
std::string hostsForLog(const std::vector<std::string>& hosts) {
  std::string out = "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ' ';
    out += hosts[i];
  }
  out += ']';
  return out;
}

// The operations below act on this process's tables, or on every node's with a cluster; `unreachable`
// collects the nodes whose part is missing.
template <class T>
T gathered(ClusterAnswer<T> answer, std::vector<std::string>& unreachable) {
  // Appends to the list and leaves earlier entries alone, so one vector can serve several calls.
  unreachable.insert(unreachable.end(), answer.unreachable.begin(), answer.unreachable.end());
  return std::move(answer.value);
}

// The cursor is taken by value because the coroutine may run after the caller's expression has
// ended. The tunnels and the unreachable list are references and must outlive the returned
// awaitable. Without a cluster, unreachable is left untouched.
asio::awaitable<TunnelViewPage> tunnelPage(const TunnelState& tunnels, std::string cursor, std::size_t limit,
                                           std::vector<std::string>& unreachable) {
  if (auto ops = clusterOperations()) {
    auto pending = ops->tunnels(std::move(cursor), limit);
    auto answer = co_await std::move(pending);
    co_return gathered(std::move(answer), unreachable);
  }
  auto [items, next] = tunnels.registry.listViews(cursor, limit);
  co_return TunnelViewPage{std::move(items), std::move(next)};
}

// Follows tunnelPage in its two ways and its lifetimes, with the identities as the list.
asio::awaitable<IdentityViewPage> identityPage(const TunnelState& tunnels, std::string cursor, std::size_t limit,
                                               std::vector<std::string>& unreachable) {
  if (auto ops = clusterOperations()) {
    auto pending = ops->identities(std::move(cursor), limit);
    auto answer = co_await std::move(pending);
    co_return gathered(std::move(answer), unreachable);
  }
  auto [items, next] = standaloneListIdentities(tunnels, cursor, limit);
  co_return IdentityViewPage{std::move(items), std::move(next)};
}

// The count is asked for apart from the listing, because a page holds at most limit rows and
// cannot tell the total.
asio::awaitable<std::int64_t> tunnelCount(const TunnelState& tunnels, std::vector<std::string>& unreachable) {
  if (auto ops = clusterOperations()) {
    auto pending = ops->tunnelCount();
    auto answer = co_await std::move(pending);
    co_return gathered(std::move(answer), unreachable);
  }
  co_return tunnels.registry.count();
}

// The result tells whether a tunnel with this id was found; pageDisconnect picks its notice by it.
asio::awaitable<bool> disconnectTunnelAnywhere(TunnelState& tunnels, std::string id,
                                               std::vector<std::string>& unreachable) {
  if (auto ops = clusterOperations()) {
    auto pending = ops->disconnectTunnel(std::move(id));
    auto answer = co_await std::move(pending);
    co_return gathered(std::move(answer), unreachable);
  }
  co_return tunnels.registry.disconnectTunnel(id);
}

// As the plugin's identity disconnect: the connections first, so none of them opens a new tunnel
// between the two sweeps.
asio::awaitable<IdentityDisconnected> disconnectIdentityAnywhere(TunnelState& tunnels, std::string id,
                                                                 std::vector<std::string>& unreachable) {
  if (auto ops = clusterOperations()) {
    auto pending = ops->disconnectIdentity(std::move(id));
    auto answer = co_await std::move(pending);
    co_return gathered(std::move(answer), unreachable);
  }
  IdentityDisconnected d;
  d.connections = tunnels.connections.disconnectIdentity(id);
  d.tunnels = tunnels.registry.disconnectIdentity(id);
  co_return d;
}

// The header is set only if a node is missing, so its absence means that the answer is complete.
// Several nodes are joined by commas, as in "n1,n2".
void markUnreachable(Response& res, const std::vector<std::string>& unreachable) {
  if (unreachable.empty()) return;
  std::string nodes;
  for (const auto& node : unreachable) {
    if (!nodes.empty()) nodes += ',';
    nodes += node;
  }
  res.set(kUnreachableHeader, nodes);
}

// The references must live until the coroutine ends; token and cancel come from the closure built
// in NewAdminHandler. The checks run in the order credentials, method, body, user id, and nothing
// is disconnected until they have all passed.
asio::awaitable<Response> disconnectUser(Request& req, const std::string& token, const CancelPfsForUserFunc& cancel) {
  // Authorisation first, so an unauthenticated caller learns nothing about the endpoint.
  if (!authorizedAdminRequest(req, token)) co_return TextResponse(req, bhttp::status::unauthorized, kUnauthorized);
  if (req.method() != bhttp::verb::post) {
    co_return TextResponse(req, bhttp::status::method_not_allowed, kMethodNotAllowed);
  }
  auto decoded = decodeUserID(req.body());
  if (!decoded) co_return TextResponse(req, bhttp::status::bad_request, kInvalidJSON);
  // Makes a string of its own, as trimSpace returns a view into decoded. An id of nothing but
  // white space becomes empty here and is refused on the next line, like a missing or null one.
  const std::string userID(trimSpace(*decoded));
  if (userID.empty()) co_return TextResponse(req, bhttp::status::bad_request, kUserIDRequired);

  std::vector<std::string> unreachable;
  std::vector<std::string> hosts;
  if (auto ops = clusterOperations()) {
    auto pending = ops->disconnectUser(userID);
    auto answer = co_await std::move(pending);
    hosts = gathered(std::move(answer), unreachable);
  } else {
    // Without a cluster the callback does the disconnecting in a plain call and returns the
    // affected hosts; the coroutine does not suspend here.
    hosts = cancel(userID);
  }
  logging::warn(kLogDisconnected, {{"userID", userID},
                                   {"count", static_cast<std::int64_t>(hosts.size())},
                                   {"hosts", hostsForLog(hosts)}});

  Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, "application/json");
  // A user with nothing to disconnect still gets a 200, with a null list and a count of 0.
  res.body() = disconnectResponseBody(hosts);
  markUnreachable(res, unreachable);
  res.keep_alive(req.keep_alive());
  co_return res;
}

// The view points into the request's target. Without a '?' find returns npos, and substr then
// takes the whole target.
std::string_view pathOf(const Request& req) {
  std::string_view target = req.target();
  return target.substr(0, target.find('?'));
}

// A target without '?' and one that ends in '?' both give an empty query.
std::string_view queryOf(const Request& req) {
  std::string_view target = req.target();
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool readOnlyMethod(const Request& req) {
  return req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;
}

// Operator data must not linger in caches or be sniffed into another type.
void privateAnswer(Response& res) {
  res.set(bhttp::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
}

Response jsonResponse(const Request& req, const json::value& body) {
  Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, "application/json");
  privateAnswer(res);
  res.body() = json::serialize(body);
  res.body() += '\n';
  res.keep_alive(req.keep_alive());
  return res;
}

struct PageRequest {
  std::string cursor;
  // Stays at the default when the query names no limit; pageRequest lets through only 1 to
  // kMaxViewLimit.
  std::size_t limit = kDefaultViewLimit;
};

// "cursor" and "limit" of a view's query; an error text for the 400 answer otherwise.
std::variant<PageRequest, std::string> pageRequest(const Request& req) {
  auto fields = parseFormEncoded(queryOf(req));
  if (!fields) return std::string(kInvalidQuery);
  PageRequest page;
  if (auto it = fields->find("cursor"); it != fields->end()) page.cursor = it->second;
  if (page.cursor.size() > kMaxCursorBytes) return std::string(kCursorTooLong);
  if (auto it = fields->find("limit"); it != fields->end()) {
    const std::string& text = it->second;
    std::size_t value = 0;
    // At most four digits keep stoul from meeting a number it cannot hold, which would throw.
    // "0100" passes as 100, "101" fails the range test, and "00100" is refused for its length. An
    // empty "limit=" is an error and does not select the default.
    const bool digits = !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) value = std::stoul(text);
    if (!digits || value < 1 || value > kMaxViewLimit) return std::string(kLimitRange);
    page.limit = value;
  }
  return page;
}

json::object trafficJSON(const ssh2::TunnelTraffic::Snapshot& t) {
  json::object o;
  o["connections"] = t.openConnections;
  o["connections_total"] = t.connections;
  o["bytes_to_service"] = t.bytesToService;
  o["bytes_to_visitor"] = t.bytesToVisitor;
  return o;
}

json::object tunnelViewJSON(const standaloneTunnelView& v) {
  json::object o = standaloneTunnelJSON(v.Tunnel);
  // The traffic numbers go into the same object as the tunnel's own fields, so a key present in
  // both would take the traffic value. The temporary object lives until the loop ends.
  for (auto& kv : trafficJSON(v.Traffic)) o[kv.key()] = kv.value();
  return o;
}

json::object identityViewJSON(const standaloneIdentityView& v) {
  json::object o;
  // The identity keeps an object of its own, so its fields cannot clash with the counts beside it.
  // "ssh_connections" is separate from the "connections" that trafficJSON adds.
  o["identity"] = standaloneIdentityJSON(v.Identity);
  o["ssh_connections"] = v.Connections;
  o["tunnels"] = v.Tunnels;
  for (auto& kv : trafficJSON(v.Traffic)) o[kv.key()] = kv.value();
  return o;
}

// Selects the branch in listView; the checks, the paging and the header for missing nodes are the
// same for both views.
enum class View { kTunnels, kIdentities };

asio::awaitable<Response> listView(Request& req, const std::string& token, const TunnelState& tunnels, View view) {
  if (!authorizedAdminRequest(req, token)) co_return TextResponse(req, bhttp::status::unauthorized, kUnauthorized);
  if (!readOnlyMethod(req)) co_return TextResponse(req, bhttp::status::method_not_allowed, kMethodNotAllowed);
  auto page = pageRequest(req);
  if (auto* error = std::get_if<std::string>(&page)) co_return TextResponse(req, bhttp::status::bad_request, *error);
  // Refers into page, which stays in the coroutine's frame across the co_await below.
  const PageRequest& p = std::get<PageRequest>(page);
  json::object o;
  json::array items;
  std::vector<std::string> unreachable;
  if (view == View::kTunnels) {
    auto listing = tunnelPage(tunnels, p.cursor, p.limit, unreachable);
    const auto listed = co_await std::move(listing);
    for (const auto& v : listed.items) items.emplace_back(tunnelViewJSON(v));
    // Members are serialised in the order they are added: the cursor comes before the list here
    // and after it in the identities answer.
    o["next_cursor"] = listed.next;
    o["tunnels"] = std::move(items);
  } else {
    auto listing = identityPage(tunnels, p.cursor, p.limit, unreachable);
    const auto listed = co_await std::move(listing);
    for (const auto& v : listed.items) items.emplace_back(identityViewJSON(v));
    o["identities"] = std::move(items);
    o["next_cursor"] = listed.next;
  }
  auto res = jsonResponse(req, o);
  markUnreachable(res, unreachable);
  co_return res;
}

// The WWW-Authenticate header makes a browser ask for a user name and password. The JSON endpoints
// answer 401 without it, so it belongs only to the status page and its form.
Response pageUnauthorized(const Request& req) {
  auto res = TextResponse(req, bhttp::status::unauthorized, kUnauthorized);
  res.set(bhttp::field::www_authenticate, kBasicRealm);
  return res;
}

// The outcomes a disconnect reports back through the redirect: codes in the URL, fixed texts on the page,
// so nothing a link carries is ever shown as it came.
struct Notice {
  // Goes into the redirect URL without escaping, so it must keep to characters that are plain in a
  // query.
  const char* code;
  const char* text;
  bool error;
};
// These codes must agree with the ones pageDisconnect passes to seeOther; a code that is not in
// this table shows no notice.
constexpr Notice kNotices[] = {
    {"tunnel-disconnected", "Tunnel disconnected.", false},
    {"tunnel-gone", "That tunnel had already ended.", false},
    {"identity-disconnected", "Identity disconnected: its connections and tunnels were closed.", false},
    {"wrong-token", "Wrong admin token: nothing was disconnected.", true},
};

asio::awaitable<Response> statusPage(Request& req, const std::string& token, const TunnelState& tunnels) {
  if (!authorizedAdminPageRequest(req, token)) co_return pageUnauthorized(req);
  if (!readOnlyMethod(req)) co_return TextResponse(req, bhttp::status::method_not_allowed, kMethodNotAllowed);
  auto fields = parseFormEncoded(queryOf(req));
  if (!fields) co_return TextResponse(req, bhttp::status::bad_request, kInvalidQuery);
  auto field = [&](const char* name) {
    auto it = fields->find(name);
    return it == fields->end() ? std::string() : it->second;
  };
  StatusPageData data;
  data.now = std::chrono::system_clock::now();
  // An overlong cursor is cut to kMaxCursorBytes here, where the JSON views answer 400.
  const std::string tunnelsCursor = field("tunnels").substr(0, kMaxCursorBytes);
  const std::string identitiesCursor = field("identities").substr(0, kMaxCursorBytes);
  // The three at once: with a cluster, a node that does not answer costs the page one wait, not three.
  std::vector<std::string> unreachable, countMissing, identitiesMissing;
  // An awaitable does not start until it is awaited, so these three calls only prepare the work.
  // Each gets a vector of its own, merged once all have finished.
  auto tunnelListing = tunnelPage(tunnels, tunnelsCursor, kPageRows, unreachable);
  auto counting = tunnelCount(tunnels, countMissing);
  auto identityListing = identityPage(tunnels, identitiesCursor, kPageRows, identitiesMissing);
  // (Each combined awaitable is named before the co_await: GCC 12 mishandles temporaries built inside one.)
  auto firstTwo = std::move(tunnelListing) && std::move(counting);
  // Combining with && flattens the results into one tuple: (page && count) && identities gives
  // elements 0, 1 and 2, in the order read below. If one of them throws, the others are cancelled
  // and the exception comes out of the co_await.
  auto all = std::move(firstTwo) && std::move(identityListing);
  auto listed = co_await std::move(all);
  data.tunnels = std::move(std::get<0>(listed).items);
  data.nextTunnels = std::move(std::get<0>(listed).next);
  data.tunnelCount = std::get<1>(listed);
  data.identities = std::move(std::get<2>(listed).items);
  data.nextIdentities = std::move(std::get<2>(listed).next);
  unreachable.insert(unreachable.end(), countMissing.begin(), countMissing.end());
  unreachable.insert(unreachable.end(), identitiesMissing.begin(), identitiesMissing.end());
  // unique removes only neighbouring duplicates, so the list has to be sorted first. A node that
  // missed all three questions is then named once.
  std::sort(unreachable.begin(), unreachable.end());
  unreachable.erase(std::unique(unreachable.begin(), unreachable.end()), unreachable.end());
  const std::string code = field("notice");
  // The code from the URL is only compared, and the text shown comes from the table. An unknown or
  // absent code leaves the notice unset.
  for (const auto& n : kNotices) {
    if (code == n.code) {
      data.notice = n.text;
      data.noticeIsError = n.error;
    }
  }

  Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", statusPageCSP());
  // Keeps the page's address, with its cursors and notice code, out of the Referer header of
  // requests that start from it.
  res.set("Referrer-Policy", "no-referrer");
  // No site may show the page in a frame, not even its own.
  res.set("X-Frame-Options", "DENY");
  privateAnswer(res);
  res.body() = renderStatusPage(data);
  markUnreachable(res, unreachable);
  res.keep_alive(req.keep_alive());
  co_return res;
}

// A 303 makes the browser fetch the page with GET, so reloading it does not send the disconnect
// again. The notice is appended as it stands, and must therefore be one of the kNotices codes.
Response seeOther(const Request& req, std::string_view notice) {
  Response res(bhttp::status::see_other, req.version());
  res.set(bhttp::field::location, std::string(kAdminPagePath) + "?notice=" + std::string(notice));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  privateAnswer(res);
  res.body() = "See Other\n";
  res.keep_alive(req.keep_alive());
  return res;
}

// The status page's buttons. The page itself is behind the token too, but a browser sends its saved
// credentials with any site's form: the token typed into the form is what shows the operator meant it.
asio::awaitable<Response> pageDisconnect(Request& req, const std::string& token, TunnelState& tunnels) {
  if (!authorizedAdminPageRequest(req, token)) co_return pageUnauthorized(req);
  if (req.method() != bhttp::verb::post) {
    co_return TextResponse(req, bhttp::status::method_not_allowed, kMethodNotAllowed);
  }
  auto fields = parseFormEncoded(req.body());
  if (!fields) co_return TextResponse(req, bhttp::status::bad_request, kInvalidForm);
  auto field = [&](const char* name) {
    auto it = fields->find(name);
    return it == fields->end() ? std::string() : std::string(trimSpace(it->second));
  };
  const std::string tunnelID = field("tunnel_id");
  const std::string identityID = field("identity_id");
  // Comes before the check of the typed token, so a form without a target gets a 400 whatever
  // token it carries.
  if (tunnelID.empty() && identityID.empty()) {
    co_return TextResponse(req, bhttp::status::bad_request, kDisconnectTargetRequired);
  }
  // Required even if the request was already authorised by a header. A mismatch leads back to the
  // page with a notice instead of a 401, so the browser does not ask for its credentials again.
  if (!tokenMatches(field("token"), token)) {
    logging::warn(kLogPageWrongToken);
    co_return seeOther(req, "wrong-token");
  }
  std::vector<std::string> unreachable;
  // If a form carries both ids, the tunnel is the one disconnected and the identity id is not
  // used.
  if (!tunnelID.empty()) {
    auto disconnecting = disconnectTunnelAnywhere(tunnels, tunnelID, unreachable);
    const bool found = co_await std::move(disconnecting);
    logging::warn(kLogPageTunnel, {{"tunnelID", tunnelID}, {"found", found}});
    // Not finding the tunnel is an ordinary outcome: it may have ended between the drawing of the
    // page and the click.
    co_return seeOther(req, found ? "tunnel-disconnected" : "tunnel-gone");
  }
  auto disconnecting = disconnectIdentityAnywhere(tunnels, identityID, unreachable);
  const IdentityDisconnected d = co_await std::move(disconnecting);
  // The two counts go to the log only; the notice is the same when both are 0.
  logging::warn(kLogPageIdentity,
                {{"identityID", identityID}, {"connections", d.connections}, {"tunnels", d.tunnels}});
  co_return seeOther(req, "identity-disconnected");
}

// Basic credentials (RFC 7617): the password of "Authorization: Basic base64(user:password)".
std::optional<std::string> basicPassword(const Request& req) {
  std::string_view value = req[bhttp::field::authorization];
  constexpr std::string_view kBasic = "basic ";
  // The scheme name matches in any case, and at least one character must follow it.
  if (value.size() <= kBasic.size() || !beast::iequals(value.substr(0, kBasic.size()), kBasic)) return std::nullopt;
  auto decoded = ssh::base64_decode(trimSpace(value.substr(kBasic.size())));
  if (!decoded) return std::nullopt;
  // Splits at the first colon, since a user name cannot contain one but a password can: "op:a:b"
  // gives "a:b". The user name is ignored.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

}  // namespace

bool authorizedAdminRequest(const Request& req, std::string_view token) {
  if (token.empty()) return false;
  std::string_view presented = req[kAdminTokenHeader];
  // The dedicated header, when sent, decides alone.
  if (presented.empty()) {
    presented = req[bhttp::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    // The prefix is optional: "Bearer abc" and a bare "abc" both present "abc". Without either
    // header the value is empty, which tokenMatches refuses.
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    presented = trimSpace(presented);
  }
  return tokenMatches(presented, token);
}

// Accepts whatever the JSON endpoints accept, and also the token as a Basic password, which is how
// a browser can send it. An empty token is refused on both ways.
bool authorizedAdminPageRequest(const Request& req, std::string_view token) {
  if (authorizedAdminRequest(req, token)) return true;
  auto password = basicPassword(req);
  return password && tokenMatches(*password, token);
}

// The returned function gives a finished answer when the request is to be refused, and nullopt
// when it may go on. It reads only the target and the headers; method and body are left to the
// endpoints.
std::function<std::optional<Response>(const Request&)> NewAdminScreen(std::string token) {
  return [token = std::move(token)](const Request& req) -> std::optional<Response> {
    const std::string_view path = pathOf(req);
    // These lists of paths must follow the dispatch in NewAdminHandler: a path added only there
    // gets a 404 from this check. Each group uses the same credential rule as its endpoint, so the
    // 401 is of the same form in both places.
    if (path == kAdminDisconnectUserPath || path == kAdminTunnelsPath || path == kAdminIdentitiesPath) {
      if (!authorizedAdminRequest(req, token)) return TextResponse(req, bhttp::status::unauthorized, kUnauthorized);
      return std::nullopt;
    }
    if (path == kAdminPagePath || path == kAdminPageDisconnectPath) {
      if (!authorizedAdminPageRequest(req, token)) return pageUnauthorized(req);
      return std::nullopt;
    }
    return TextResponse(req, bhttp::status::not_found, "404 page not found");
  };
}

Handler NewAdminHandler(std::string token, AdminState state) {
  // The coroutine reads token and state through the closure, which must therefore stay alive until
  // every request started from it has finished.
  return [token = std::move(token), state = std::move(state)](Request& req,
                                                              const RequestInfo&) -> asio::awaitable<Response> {
    const std::string_view path = pathOf(req);
    // The handler uses the program's own tables and not a copy, so they must outlive it.
    TunnelState& tunnels = state.tunnels;
    if (path == kAdminDisconnectUserPath) co_return co_await disconnectUser(req, token, state.cancelPfsForUser);
    if (path == kAdminTunnelsPath) co_return co_await listView(req, token, tunnels, View::kTunnels);
    if (path == kAdminIdentitiesPath) co_return co_await listView(req, token, tunnels, View::kIdentities);
    if (path == kAdminPagePath) co_return co_await statusPage(req, token, tunnels);
    if (path == kAdminPageDisconnectPath) co_return co_await pageDisconnect(req, token, tunnels);
    co_return TextResponse(req, bhttp::status::not_found, "404 page not found");
  };
}

}  // namespace sshtunnel::http
