/*
 * Turns tunnel and identity views into JSON objects and back, and folds the pages of several nodes
 * into one. A ToWire function and its FromWire partner share their keys, so a key changed on one
 * side must change on the other. Decoding fills a view in place through a Reader that keeps errors
 * to itself; result() is asked after the last read, and on failure the half-filled view is
 * dropped. Both page types merge through one template, given a function for the id and a rule for
 * entries with equal ids.
 */
#include "sshtunnel/cluster/ops_pages.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

namespace sshtunnel::cluster {

namespace json = boost::json;

namespace {

// Reads members of one object, remembering the first that is missing or of the wrong type.
class Reader {
 public:
  // Keeps a pointer into `v`, not a copy, so the value must outlive the Reader. if_object() gives
  // null for any other JSON type; later reads then do nothing and this message is the one
  // reported.
  explicit Reader(const json::value& v) : object_(v.if_object()) {
    if (!object_) error_ = "not an object";
  }

  // Null tells the caller to stop: either the value is no object, or the key is missing and has
  // just been recorded. A member that is present but JSON null comes back as a value and then
  // fails the caller's type check.
  const json::value* member(std::string_view key) {
    if (!object_) return nullptr;
    const json::value* v = object_->if_contains(key);
    if (!v) fail(key);
    return v;
  }
  void text(std::string_view key, std::string& out) {
    const json::value* v = member(key);
    if (v && v->is_string()) out = std::string(v->get_string());
    else if (v) fail(key);
  }
  template <class Int>
  void number(std::string_view key, Int& out) {
    const json::value* v = member(key);
    if (!v) return;
    // The parser uses uint64 just for integers above the int64 range, so both kinds are tried.
    // in_range refuses what would wrap: with a 16-bit Int, 70000 is an error instead of becoming
    // 4464. A number written as 1.0 is a double and is refused too.
    if (v->is_int64() && std::in_range<Int>(v->get_int64())) out = static_cast<Int>(v->get_int64());
    else if (v->is_uint64() && std::in_range<Int>(v->get_uint64())) out = static_cast<Int>(v->get_uint64());
    else fail(key);
  }
  void flag(std::string_view key, bool& out) {
    const json::value* v = member(key);
    if (v && v->is_bool()) out = v->get_bool();
    else if (v) fail(key);
  }
  // Appends without clearing `out`. A wrong item ends the loop with the earlier ones already
  // added, which does no harm as the callers drop the view on error.
  void texts(std::string_view key, std::vector<std::string>& out) {
    const json::value* v = member(key);
    if (!v) return;
    if (!v->is_array()) return fail(key);
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return fail(key);
      out.emplace_back(item.get_string());
    }
  }
  // A nested object, read by `read` (which reports its own errors).
  template <class Read>
  void nested(std::string_view key, Read read) {
    const json::value* v = member(key);
    if (!v) return;
    Reader inner(*v);
    read(inner);
    // Puts the outer key in front of the inner error, so an identity without its label reads
    // "malformed answer: identity.label". An error found earlier in the outer object stays.
    if (!inner.error_.empty() && error_.empty()) error_ = std::string(key) + "." + inner.error_;
  }

  base::Result<void> result() const {
    if (error_.empty()) return {};
    return base::Error("malformed answer: " + error_);
  }

 private:
  void fail(std::string_view key) {
    if (error_.empty()) error_ = std::string(key);
  }

  const json::object* object_;
  std::string error_;
};

json::object identityToWire(const standalonePluginIdentity& identity) {
  return json::object{{"id", identity.ID}, {"fingerprint", identity.Fingerprint}, {"label", identity.Label}};
}

void identityFromWire(Reader& r, standalonePluginIdentity& identity) {
  r.text("id", identity.ID);
  r.text("fingerprint", identity.Fingerprint);
  r.text("label", identity.Label);
}

json::object trafficToWire(const ssh2::TunnelTraffic::Snapshot& t) {
  return json::object{{"to_service", t.bytesToService},
                      {"to_visitor", t.bytesToVisitor},
                      {"open", t.openConnections},
                      {"connections", t.connections}};
}

void trafficFromWire(Reader& r, ssh2::TunnelTraffic::Snapshot& t) {
  r.number("to_service", t.bytesToService);
  r.number("to_visitor", t.bytesToVisitor);
  r.number("open", t.openConnections);
  r.number("connections", t.connections);
}

json::array textsToWire(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return a;
}

void addTraffic(ssh2::TunnelTraffic::Snapshot& into, const ssh2::TunnelTraffic::Snapshot& more) {
  into.bytesToService += more.bytesToService;
  into.bytesToVisitor += more.bytesToVisitor;
  into.openConnections += more.openConnections;
  into.connections += more.connections;
}

// The entries of all pages in id order, entries of one id combined, cut to `limit`.
template <class T, class Id, class Combine>
ViewPage<T> mergePages(std::vector<ViewPage<T>> pages, std::size_t limit, Id id, Combine combine) {
  // Set when some node's page stopped short. Ids past that page are unknown here, so the merged
  // page needs a cursor even if all received entries fit.
  bool more = false;
  // Ascending byte order, in which "10" comes before "9". The nodes' pages must be in the same
  // order, or the cut at `limit` and the cursor would skip ids.
  std::map<std::string, T> byID;
  for (auto& page : pages) {
    if (!page.next.empty()) more = true;
    for (auto& item : page.items) {
      const std::string key = id(item);
      // try_emplace leaves `item` unmoved when the key exists, so combine can still read it.
      auto [it, inserted] = byID.try_emplace(key, std::move(item));
      if (!inserted) combine(it->second, item);
    }
  }
  ViewPage<T> out;
  out.items.reserve(std::min(limit, byID.size()));
  for (auto it = byID.begin(); it != byID.end() && out.items.size() < limit; ++it) {
    out.items.push_back(std::move(it->second));
  }
  // With limit 2 and the pages {a, c} with a next cursor and {b} without, the map holds a, b, c; a
  // and b go out and the cursor is "b", so c is sent again for the next page. A limit of 0 gives
  // an empty page with no cursor.
  if (!out.items.empty() && (more || byID.size() > out.items.size())) out.next = id(out.items.back());
  return out;
}

}  // namespace

json::value TunnelViewToWire(const standaloneTunnelView& view) {
  const standalonePluginTunnel& t = view.Tunnel;
  // An integer count carries the start time without rounding it through a double.
  const auto started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.StartedAt.time_since_epoch()).count();
  return json::object{
      {"id", t.ID},
      {"identity", identityToWire(t.Identity)},
      {"protocol", t.Protocol},
      {"endpoint", t.Endpoint},
      {"requested_address", t.RequestedAddress},
      {"requested_port", t.RequestedPort},
      {"resolved_address", t.ResolvedAddress},
      {"resolved_port", t.ResolvedPort},
      {"remote_ip", t.RemoteIP},
      {"client_version", t.ClientVersion},
      {"ssh_user", t.SSHUser},
      {"started_ns", static_cast<std::int64_t>(started)},
      {"proxy", json::object{{"host_header", t.Proxy.HostHeader},
                             {"https_only", t.Proxy.HTTPSOnly},
                             {"request_header_names", textsToWire(t.Proxy.RequestHeaderNames)},
                             {"removed_request_headers", textsToWire(t.Proxy.RemovedRequestHeaders)}}},
      {"traffic", trafficToWire(view.Traffic)},
  };
}

base::Result<standaloneTunnelView> TunnelViewFromWire(const json::value& v) {
  standaloneTunnelView view;
  standalonePluginTunnel& t = view.Tunnel;
  Reader r(v);
  // Held as a plain integer until all reads have succeeded; the time point is built from it after
  // the check.
  std::int64_t started = 0;
  r.text("id", t.ID);
  r.nested("identity", [&](Reader& in) { identityFromWire(in, t.Identity); });
  r.text("protocol", t.Protocol);
  r.text("endpoint", t.Endpoint);
  r.text("requested_address", t.RequestedAddress);
  r.number("requested_port", t.RequestedPort);
  r.text("resolved_address", t.ResolvedAddress);
  r.number("resolved_port", t.ResolvedPort);
  r.text("remote_ip", t.RemoteIP);
  r.text("client_version", t.ClientVersion);
  r.text("ssh_user", t.SSHUser);
  r.number("started_ns", started);
  r.nested("proxy", [&](Reader& in) {
    in.text("host_header", t.Proxy.HostHeader);
    in.flag("https_only", t.Proxy.HTTPSOnly);
    in.texts("request_header_names", t.Proxy.RequestHeaderNames);
    in.texts("removed_request_headers", t.Proxy.RemovedRequestHeaders);
  });
  r.nested("traffic", [&](Reader& in) { trafficFromWire(in, view.Traffic); });
  if (auto ok = r.result(); !ok) return ok.error();
  // The cast fits the count to the tick of this platform's system_clock; where that is coarser
  // than a nanosecond, the remainder is cut off.
  t.StartedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(started)));
  return view;
}

json::value IdentityViewToWire(const standaloneIdentityView& view) {
  return json::object{{"identity", identityToWire(view.Identity)},
                      {"connections", view.Connections},
                      {"tunnels", view.Tunnels},
                      {"traffic", trafficToWire(view.Traffic)}};
}

base::Result<standaloneIdentityView> IdentityViewFromWire(const json::value& v) {
  standaloneIdentityView view;
  Reader r(v);
  r.nested("identity", [&](Reader& in) { identityFromWire(in, view.Identity); });
  r.number("connections", view.Connections);
  r.number("tunnels", view.Tunnels);
  r.nested("traffic", [&](Reader& in) { trafficFromWire(in, view.Traffic); });
  if (auto ok = r.result(); !ok) return ok.error();
  return view;
}

// Of two entries with one id the earlier page's stays: the second is not inserted and the empty
// combine ignores it. Adding traffic here, as for identities, would count one tunnel twice.
TunnelViewPage MergeTunnelPages(std::vector<TunnelViewPage> pages, std::size_t limit) {
  return mergePages(
      std::move(pages), limit, [](const standaloneTunnelView& v) { return v.Tunnel.ID; },
      [](standaloneTunnelView&, const standaloneTunnelView&) {});
}

// Sums are complete for each id that survives the cut, provided the pages were made with this same
// limit: an id among the lowest `limit` of all nodes is also among the lowest `limit` of each node
// that has it. Fingerprint and label stay those of the earliest page.
IdentityViewPage MergeIdentityPages(std::vector<IdentityViewPage> pages, std::size_t limit) {
  return mergePages(
      std::move(pages), limit, [](const standaloneIdentityView& v) { return v.Identity.ID; },
      [](standaloneIdentityView& into, const standaloneIdentityView& more) {
        into.Connections += more.Connections;
        into.Tunnels += more.Tunnels;
        addTraffic(into.Traffic, more.Traffic);
      });
}

}  // namespace sshtunnel::cluster
