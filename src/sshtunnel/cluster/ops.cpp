/*
 * Carries out cluster-wide counts, listings and disconnects by joining this node's result with
 * those of the other members, and also answers such requests from them. On the asking side each
 * operation takes its local part, then askMembers starts one askInto per member; these share a
 * Gathered, and whatever is there when all have answered or time is up becomes an Answers. The
 * operation decodes and merges those parts, and a member that failed or sent something unreadable
 * is listed as unreachable rather than failing the whole. On the serving side ServeOpsRequest
 * reads the body and runLocal works on local tables only, so a request never spreads further.
 */
#include "sshtunnel/cluster/ops.h"

#include "async/completion.h"
#include "async/task.h"
#include "log/logger.h"
#include "sshtunnel/cluster/handoff.h"
#include "sshtunnel/cluster/log_budget.h"
#include "sshtunnel/cluster/ops_pages.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/forward/http/host_routes.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/plugin/cluster_operations.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

namespace sshtunnel::cluster {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr std::uint32_t kAnswerHeaderLimit = 16 * 1024;
// The largest page and cursor a node lists for another: the admin API's bounds.
constexpr std::int64_t kMaxPageLimit = 100;
constexpr std::size_t kMaxCursorBytes = 256;

// These names are the last part of the request path. "tunnels" and "identities" are also the keys
// of the item arrays: pages() looks the items up under the operation's name, so the literals in
// runLocal must stay equal to them.
constexpr std::string_view kCount = "count";
constexpr std::string_view kTunnels = "tunnels";
constexpr std::string_view kIdentities = "identities";
constexpr std::string_view kDisconnectTunnel = "disconnect-tunnel";
constexpr std::string_view kDisconnectIdentity = "disconnect-identity";
constexpr std::string_view kDisconnectUser = "disconnect-user";

// ---- This node's part --------------------------------------------------------------------------------

TunnelViewPage localTunnels(const ForwardState& local, const std::string& cursor, std::size_t limit) {
  auto [items, next] = local.tunnels.registry.listViews(cursor, limit);
  return {std::move(items), std::move(next)};
}

IdentityViewPage localIdentities(const ForwardState& local, const std::string& cursor, std::size_t limit) {
  auto [items, next] = standaloneListIdentities(local.tunnels, cursor, limit);
  return {std::move(items), std::move(next)};
}

// The connections first, so that none of them opens a new tunnel between the two sweeps.
IdentityDisconnected localDisconnectIdentity(ForwardState& local, const std::string& identityID) {
  IdentityDisconnected d;
  d.connections = local.tunnels.connections.disconnectIdentity(identityID);
  d.tunnels = local.tunnels.registry.disconnectIdentity(identityID);
  return d;
}

json::array textsToWire(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

// The shape written here, an array under itemsKey and a string under "next_cursor", is what
// pages() decodes on the asking node; change both together.
template <class Page, class ToWire>
json::object pageToWire(const Page& page, std::string_view itemsKey, ToWire toWire) {
  json::array items;
  for (const auto& item : page.items) items.push_back(toWire(item));
  return json::object{{itemsKey, std::move(items)}, {"next_cursor", page.next}};
}

// Tells absent from wrong: a missing member gives an empty string, a member of another type gives
// nullopt. So a request without "cursor" lists with an empty cursor, while {"cursor": 5} is
// refused.
std::optional<std::string> textMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Takes only a number that the parser stored as a signed 64-bit integer. 3 is accepted; 3.0, "3",
// a missing member or a value that is not an object gives nullopt.
std::optional<std::int64_t> intMember(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_int64()) return std::nullopt;
  return m->get_int64();
}

// Another node's request, run on this node's tables alone.
base::Result<json::object> runLocal(ForwardState& local, std::string_view op, const json::object& in) {
  if (op == kCount) return json::object{{"count", local.tunnels.registry.count()}};
  if (op == kTunnels || op == kIdentities) {
    const auto cursor = textMember(in, "cursor");
    const json::value* limit = in.if_contains("limit");
    if (!cursor || cursor->size() > kMaxCursorBytes) return base::Error("bad cursor");
    // Checked while still signed: a limit of -1 cast to std::size_t would become a huge page.
    if (!limit || !limit->is_int64() || limit->get_int64() < 1 || limit->get_int64() > kMaxPageLimit) {
      return base::Error("bad limit");
    }
    const auto n = static_cast<std::size_t>(limit->get_int64());
    if (op == kTunnels) return pageToWire(localTunnels(local, *cursor, n), "tunnels", TunnelViewToWire);
    return pageToWire(localIdentities(local, *cursor, n), "identities", IdentityViewToWire);
  }
  // Every operation from here on needs an id, so an unknown operation without one is answered with
  // "id required", and with one as "unknown operation".
  const auto id = textMember(in, "id");
  if (!id || id->empty()) return base::Error("id required");
  if (op == kDisconnectTunnel) return json::object{{"disconnected", local.tunnels.registry.disconnectTunnel(*id)}};
  if (op == kDisconnectIdentity) {
    const auto d = localDisconnectIdentity(local, *id);
    return json::object{{"connections", d.connections}, {"tunnels", d.tunnels}};
  }
  if (op == kDisconnectUser) return json::object{{"hosts", textsToWire(http::CancelPfsForUser(*local.hostRoutes, *id))}};
  return base::Error("unknown operation");
}

// ---- Asking the other members --------------------------------------------------------------------------

base::Error ioError(std::string_view what, const async::error_code& ec) {
  return base::Error::wrap(std::string(what), base::Error::from_code(ec));
}

// One request and its answer on a fresh connection.
asio::awaitable<base::Result<json::value>> exchange(async::Stream& conn, const std::string& host,
                                                    const std::string& path, const std::string& body) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
  req.set(bhttp::field::host, host);
  req.set(bhttp::field::content_type, "application/json");
  req.keep_alive(false);
  req.body() = body;
  // Sets the Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  bhttp::request_serializer<bhttp::string_body> sr(req);
  if (auto ec = co_await http::writeSerialized(conn, sr, false)) co_return ioError("send request", ec);

  beast::flat_buffer buffer(kAnswerHeaderLimit + http::kReadSize);
  http::PieceParser<false> parser;
  parser.header_limit(kAnswerHeaderLimit);
  parser.body_limit(kMaxAnswerBytes);
  if (auto ec = co_await http::readHeader(conn, buffer, parser)) co_return ioError("read answer", ec);
  // The body of a refusal is not read: a member's 400 becomes "answered 400", and its explanation
  // stays behind.
  if (parser.get().result() != bhttp::status::ok) {
    co_return base::Error("answered " + std::to_string(parser.get().result_int()));
  }
  std::string text;
  // An empty piece marks the end of the body. The text is collected whole, up to the parser's body
  // limit, before it is parsed.
  for (;;) {
    asio::const_buffer piece;
    if (auto ec = co_await http::readPiece(conn, buffer, parser, piece)) co_return ioError("read answer", ec);
    if (piece.size() == 0) break;
    text.append(static_cast<const char*>(piece.data()), piece.size());
  }
  boost::system::error_code jec;
  json::value answer = json::parse(text, jec);
  if (jec) co_return base::Error("malformed answer");
  co_return answer;
}

// Takes its arguments by value because it can outlive the operation that started it: askMembers
// stops waiting at its own deadline, and this coroutine then runs on until its own timer or the
// exchange ends it.
asio::awaitable<base::Result<json::value>> ask(std::shared_ptr<const OpsOptions> o, RemoteHolder holder,
                                               std::string path, std::string body) {
  auto dialed = co_await DialNode(holder, o->self, o->timeout, o->timeout);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<async::Stream> conn = std::move(*dialed);
  asio::steady_timer deadline(conn->get_executor());
  deadline.expires_after(o->timeout);
  // The handler shares ownership of the connection, so it may run after this coroutine has
  // finished. Closing makes the pending read or write in exchange() fail, which is how the time
  // limit gets through to it.
  deadline.async_wait([conn](const async::error_code& ec) {
    if (!ec) conn->close();
  });
  auto answer = co_await exchange(*conn, holder.nodeId, path, body);
  deadline.cancel();
  conn->close();
  co_return answer;
}

// The members' answers as they arrive; what has not arrived by the deadline is left out.
struct Gathered {
  explicit Gathered(std::size_t n) : results(n), left(n) {}
  std::mutex mu;
  // One slot per member, in the order of the member list. An empty slot means no answer yet; a
  // filled one holds either the answer or the error that ask() returned.
  std::vector<std::optional<base::Result<json::value>>> results;
  std::size_t left;
  async::Completion all;
};

// Holds the Gathered by shared pointer, so an answer that comes after the deadline is written into
// live memory that nobody reads any more.
asio::awaitable<void> askInto(std::shared_ptr<const OpsOptions> o, RemoteHolder holder, std::string path,
                              std::string body, std::shared_ptr<Gathered> gathered, std::size_t index) {
  auto asking = ask(std::move(o), std::move(holder), std::move(path), std::move(body));
  auto answer = co_await std::move(asking);
  // Taken only after the co_await, so the lock is never held while the coroutine is suspended.
  std::lock_guard lock(gathered->mu);
  gathered->results[index] = std::move(answer);
  // Each asker reports exactly once, with an answer or an error, so the count reaches 0 at the
  // last member, and failures do not keep the waiter until the timeout.
  if (--gathered->left == 0) gathered->all.fire();
}

struct Answers {
  struct Part {
    RemoteHolder node;
    json::value answer;
  };
  std::string op;
  std::vector<Part> parts;
  std::vector<std::string> unreachable;

  void missing(const RemoteHolder& node, const std::string& why) {
    // Recorded before the log budget is asked, so the caller hears of the node even when the log
    // line is dropped.
    unreachable.push_back(node.nodeId);
    // A plugin paging through the tunnels while a node is down would repeat the line for every page.
    static LogBudget budget;
    // The budget is static and so shared by all operations and nodes. No value means this line is
    // suppressed; a positive one is logged as the number of lines left out.
    const auto left = budget.take();
    if (!left) return;
    if (*left > 0) {
      logging::warn("Cluster operation without a node", {{"op", op},
                                                         {"node", node.nodeId},
                                                         {"nodeAddr", node.address},
                                                         {"err", why},
                                                         {"suppressed", *left}});
    } else {
      logging::warn("Cluster operation without a node",
                    {{"op", op}, {"node", node.nodeId}, {"nodeAddr", node.address}, {"err", why}});
    }
  }
};

asio::awaitable<Answers> askMembers(std::shared_ptr<const OpsOptions> o, std::string_view op, json::object request) {
  Answers out;
  out.op = std::string(op);
  std::vector<RemoteHolder> members;
  if (o->members) members = o->members();
  // This node's part is taken directly by each operation; if it also asked itself, its tunnels
  // would be counted twice.
  std::erase_if(members, [&](const RemoteHolder& m) { return m.nodeId == o->self.nodeId; });
  if (members.empty()) co_return out;

  const std::string path = std::string(kOpsPathPrefix) + out.op;
  const std::string body = json::serialize(request);
  auto gathered = std::make_shared<Gathered>(members.size());
  auto ex = co_await asio::this_coro::executor;
  // The askers are started on their own and not awaited here, so one slow member does not delay
  // the others.
  for (std::size_t i = 0; i < members.size(); ++i) {
    async::spawn(ex, askInto(o, members[i], path, body, gathered, i), "cluster operation");
  }
  asio::steady_timer timer(ex);
  timer.expires_after(o->timeout);
  // The first of the two waits to finish ends the pause. Only the waits are joined by ||, not the
  // askers, which is why the results still need the lock below.
  auto allAnswered = gathered->all.async_wait(async::use_tuple);
  auto timeUp = timer.async_wait(async::use_tuple);
  (void)co_await (std::move(allAnswered) || std::move(timeUp));

  std::lock_guard lock(gathered->mu);
  // Walks the member list, not the order of arrival, so the parts come out in the same order
  // however fast each node was.
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto& result = gathered->results[i];
    if (!result) {
      out.missing(members[i], "no answer in time");
    } else if (!*result) {
      out.missing(members[i], result->error().message());
    } else {
      out.parts.push_back({members[i], std::move(**result)});
    }
  }
  co_return out;
}

// ---- The operations ------------------------------------------------------------------------------------

template <class T>
ClusterAnswer<T> answered(T value, Answers& answers) {
  return ClusterAnswer<T>{std::move(value), std::move(answers.unreachable)};
}

asio::awaitable<ClusterAnswer<std::int64_t>> count(std::shared_ptr<const OpsOptions> o) {
  std::int64_t total = o->local->tunnels.registry.count();
  json::object request;
  auto asking = askMembers(o, kCount, std::move(request));
  auto answers = co_await std::move(asking);
  // Calling missing() inside this loop is fine, as it appends to `unreachable` and leaves `parts`
  // alone. With 5 tunnels here, one member answering 3 and another answering badly, the total is 8
  // and the second member is named.
  for (const auto& part : answers.parts) {
    const auto n = intMember(part.answer, "count");
    if (n) total += *n;
    else answers.missing(part.node, "malformed answer");
  }
  co_return answered(total, answers);
}

// The overloads let the pages() template pick the right merge by its page type.
TunnelViewPage mergeAll(std::vector<TunnelViewPage> all, std::size_t limit) {
  return MergeTunnelPages(std::move(all), limit);
}
IdentityViewPage mergeAll(std::vector<IdentityViewPage> all, std::size_t limit) {
  return MergeIdentityPages(std::move(all), limit);
}

template <class Page, class FromWire>
asio::awaitable<ClusterAnswer<Page>> pages(std::shared_ptr<const OpsOptions> o, std::string_view op,
                                           std::string cursor, std::size_t limit, Page local, FromWire fromWire) {
  // Each member gets the same cursor and the full limit, since the merged page might come entirely
  // from one node: with a limit of 50 and two other members, up to 100 items arrive to be merged
  // with the local page. A limit outside 1 to 100 is refused by the members, which then count as
  // missing.
  json::object request{{"cursor", cursor}, {"limit", static_cast<std::int64_t>(limit)}};
  auto asking = askMembers(o, op, std::move(request));
  auto answers = co_await std::move(asking);
  std::vector<Page> all;
  all.push_back(std::move(local));
  for (const auto& part : answers.parts) {
    const json::object* obj = part.answer.if_object();
    const json::value* items = obj ? obj->if_contains(op) : nullptr;
    const auto next = obj ? textMember(*obj, "next_cursor") : std::nullopt;
    Page page;
    // An absent "next_cursor" passes as an empty one, but one that is not a string fails. A page
    // longer than the limit asked for is rejected before any item is decoded.
    bool ok = items && items->is_array() && next && items->get_array().size() <= limit;
    if (ok) {
      page.next = *next;
      for (const auto& item : items->get_array()) {
        auto decoded = fromWire(item);
        // One undecodable item discards the node's whole page; merging the rest would present an
        // incomplete list as complete without naming the node.
        if (!decoded) {
          ok = false;
          break;
        }
        page.items.push_back(std::move(*decoded));
      }
    }
    if (ok) all.push_back(std::move(page));
    else answers.missing(part.node, "malformed answer");
  }
  co_return answered(mergeAll(std::move(all), limit), answers);
}

asio::awaitable<ClusterAnswer<bool>> disconnectTunnel(std::shared_ptr<const OpsOptions> o, std::string id) {
  // A tunnel found here settles the matter: the other members are not asked and none is reported
  // unreachable.
  if (o->local->tunnels.registry.disconnectTunnel(id)) co_return ClusterAnswer<bool>{true, {}};
  json::object request{{"id", id}};
  auto asking = askMembers(o, kDisconnectTunnel, std::move(request));
  auto answers = co_await std::move(asking);
  bool found = false;
  for (const auto& part : answers.parts) {
    const json::object* obj = part.answer.if_object();
    const json::value* v = obj ? obj->if_contains("disconnected") : nullptr;
    // One yes is enough. A final false along with unreachable nodes does not prove that the tunnel
    // is gone, since it may be on one of those.
    if (v && v->is_bool()) found = found || v->get_bool();
    else answers.missing(part.node, "malformed answer");
  }
  co_return answered(found, answers);
}

asio::awaitable<ClusterAnswer<IdentityDisconnected>> disconnectIdentity(std::shared_ptr<const OpsOptions> o,
                                                                       std::string id) {
  // Unlike disconnectTunnel, a local hit does not end the search: an identity may be connected to
  // several nodes, so the members are asked in every case and the counts added up.
  IdentityDisconnected total = localDisconnectIdentity(*o->local, id);
  json::object request{{"id", id}};
  auto asking = askMembers(o, kDisconnectIdentity, std::move(request));
  auto answers = co_await std::move(asking);
  for (const auto& part : answers.parts) {
    const auto connections = intMember(part.answer, "connections");
    const auto tunnels = intMember(part.answer, "tunnels");
    // Both numbers must be there before either is added, so a half-readable answer does not shift
    // only one of the totals.
    if (!connections || !tunnels) {
      answers.missing(part.node, "malformed answer");
      continue;
    }
    total.connections += *connections;
    total.tunnels += *tunnels;
  }
  co_return answered(total, answers);
}

asio::awaitable<ClusterAnswer<std::vector<std::string>>> disconnectUser(std::shared_ptr<const OpsOptions> o,
                                                                       std::string id) {
  std::vector<std::string> hosts = http::CancelPfsForUser(*o->local->hostRoutes, id);
  json::object request{{"id", id}};
  auto asking = askMembers(o, kDisconnectUser, std::move(request));
  auto answers = co_await std::move(asking);
  for (const auto& part : answers.parts) {
    const json::object* obj = part.answer.if_object();
    const json::value* list = obj ? obj->if_contains("hosts") : nullptr;
    // The whole list is checked first, because get_string() needs a string and because a bad list
    // should add none of its hosts. An empty list is a valid answer.
    const bool ok = list && list->is_array() &&
                    std::all_of(list->get_array().begin(), list->get_array().end(),
                                [](const json::value& h) { return h.is_string(); });
    if (!ok) {
      answers.missing(part.node, "malformed answer");
      continue;
    }
    for (const auto& h : list->get_array()) hosts.emplace_back(h.get_string());
  }
  // A host name is held by one node at a time; one seen twice (a moment of disagreement) counts once.
  std::sort(hosts.begin(), hosts.end());
  // std::unique drops only neighbouring duplicates, hence the sort: a, b from one node and a from
  // another become a, a, b and then a, b.
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  co_return answered(std::move(hosts), answers);
}

asio::awaitable<void> answerBad(http::ResponseWriter& w, std::string_view why) {
  w.Header().result(bhttp::status::bad_request);
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  // Some callers get here without having read the whole request body, so the connection is not
  // left for a further request.
  w.CloseAfter();
  const std::string body = std::string(why) + "\n";
  co_await w.WriteWhole(body);
}

}  // namespace

void InstallClusterOperations(OpsOptions options) {
  // One immutable copy of the options is shared by all the hooks. Each call passes the pointer on
  // into its coroutine, so an operation under way keeps the options alive even if the hooks are
  // replaced. The ForwardState behind `local` is not owned.
  auto o = std::make_shared<const OpsOptions>(std::move(options));
  auto ops = std::make_shared<ClusterOperations>();
  ops->tunnelCount = [o] { return count(o); };
  ops->tunnels = [o](std::string cursor, std::size_t limit) {
    // Taken in a statement of its own because the next one moves `cursor` away, and the order in
    // which call arguments are evaluated is not fixed.
    auto local = localTunnels(*o->local, cursor, limit);
    return pages(o, kTunnels, std::move(cursor), limit, std::move(local), TunnelViewFromWire);
  };
  ops->identities = [o](std::string cursor, std::size_t limit) {
    auto local = localIdentities(*o->local, cursor, limit);
    return pages(o, kIdentities, std::move(cursor), limit, std::move(local), IdentityViewFromWire);
  };
  ops->disconnectTunnel = [o](std::string id) { return disconnectTunnel(o, std::move(id)); };
  ops->disconnectIdentity = [o](std::string id) { return disconnectIdentity(o, std::move(id)); };
  ops->disconnectUser = [o](std::string id) { return disconnectUser(o, std::move(id)); };
  setClusterOperations(std::move(ops));
}

void UninstallClusterOperations() { setClusterOperations(nullptr); }

bool IsOpsRequest(const http::IncomingRequest& r) {
  return std::string_view(r.Header().target()).starts_with(kOpsPathPrefix);
}

asio::awaitable<void> ServeOpsRequest(http::ResponseWriter& w, http::IncomingRequest& r, ForwardState& local) {
  const std::string_view target = r.Header().target();
  // Needs a target for which IsOpsRequest is true, as substr throws when the target is shorter
  // than the prefix. "/cluster/ops/count" loses its first 13 characters and leaves "count";
  // anything after that, such as a query string, would count as part of the name.
  const std::string op(target.substr(kOpsPathPrefix.size()));
  if (r.Header().method() != bhttp::verb::post) {
    co_await answerBad(w, "POST required");
    co_return;
  }
  std::string body;
  bool tooLong = false;
  for (;;) {
    asio::const_buffer piece;
    if (auto ec = co_await r.ReadBody(piece)) {
      // A body that cannot be read to its end gets no answer at all, and the operation is not run
      // on part of a request.
      w.Abort();
      co_return;
    }
    if (piece.size() == 0) break;
    // Tested before appending, so the collected body never exceeds the limit: exactly 65536 bytes
    // are accepted, one more is not.
    if (body.size() + piece.size() > kMaxRequestBytes) {
      tooLong = true;
      break;
    }
    body.append(static_cast<const char*>(piece.data()), piece.size());
  }
  if (tooLong) {
    co_await answerBad(w, "request too long");
    co_return;
  }
  boost::system::error_code jec;
  const json::value request = json::parse(body, jec);
  // An empty body is not valid JSON, so even an operation without arguments must send an object;
  // count() sends {}.
  if (jec || !request.is_object()) {
    co_await answerBad(w, "invalid json");
    co_return;
  }
  // Runs without suspending, between the end of reading and the start of writing. A disconnect has
  // therefore taken effect even if sending the answer fails.
  auto result = runLocal(local, op, request.get_object());
  if (!result) {
    const std::string why = result.error().message();
    co_await answerBad(w, why);
    co_return;
  }
  const std::string answer = json::serialize(*result);
  w.Header().result(bhttp::status::ok);
  w.Header().set(bhttp::field::content_type, "application/json");
  co_await w.WriteWhole(answer);
}

}  // namespace sshtunnel::cluster
