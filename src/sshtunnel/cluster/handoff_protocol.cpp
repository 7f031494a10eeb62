/*
 * Turns the values carried in hand-off fields into text and back. A Parse function accepts what
 * its Format counterpart writes and checks length and shape before it returns anything. A visitor
 * or connector that does not read gives nullopt, which the internal listener answers with a bad
 * request, while an unreadable refusal still gives a usable rejection. No state is kept between
 * calls, and parsed results own their strings, so the listener can erase the fields once it has
 * parsed the visitor.
 */
#include "sshtunnel/cluster/handoff_protocol.h"

#include "ssh/channel.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <vector>

namespace sshtunnel::cluster {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxAddressSize = 128;
constexpr std::size_t kMaxConnectorSize = 4096;
constexpr std::size_t kMaxRefusalSize = 512;
const std::string kChannelOpenFailed = "Couldn't open remote channel";

bool visibleASCII(std::string_view s) {
  for (char c : s) {
    // Bytes above 127 fail either way: negative where char is signed, above '~' where it is not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string FormatVisitor(const HandedVisitor& visitor) {
  return visitor.address + (visitor.tls ? " https" : " http");
}

std::optional<HandedVisitor> ParseVisitor(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view address = value.substr(0, space);
  const std::string_view scheme = value.substr(space + 1);
  if (address.empty() || address.size() > kMaxAddressSize || !visibleASCII(address)) return std::nullopt;
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return HandedVisitor{std::string(address), scheme == "https"};
}

void EraseHandoffFields(boost::beast::http::fields& fields) {
  // Names are copied first because erasing during the loop would invalidate its iterator. A
  // repeated field is listed twice; the first erase removes all its copies and the second finds
  // nothing.
  std::vector<std::string> names;
  for (const auto& f : fields) {
    const auto name = f.name_string();
    if (name.size() >= kHandoffFieldPrefix.size() &&
        boost::beast::iequals(name.substr(0, kHandoffFieldPrefix.size()), kHandoffFieldPrefix)) {
      names.emplace_back(name);
    }
  }
  for (const auto& name : names) fields.erase(name);
}

std::string FormatConnector(const standalonePrivateConnector& c) {
  json::object o;
  o["id"] = c.Identity.ID;
  o["fingerprint"] = c.Identity.Fingerprint;
  o["label"] = c.Identity.Label;
  o["remote_ip"] = c.RemoteIP;
  o["user"] = c.User;
  o["client_version"] = c.ClientVersion;
  return json::serialize(o);
}

std::optional<standalonePrivateConnector> ParseConnector(std::string_view value) {
  if (value.size() > kMaxConnectorSize) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(value, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* f = o.if_contains(key);
    if (!f || !f->is_string()) return std::nullopt;
    return std::string(f->as_string());
  };
  auto id = text("id"), fingerprint = text("fingerprint"), label = text("label"), ip = text("remote_ip"),
       user = text("user"), version = text("client_version");
  // All six keys must be present as strings, but only the id must be non-empty.
  if (!id || !fingerprint || !label || !ip || !user || !version || id->empty()) return std::nullopt;
  return standalonePrivateConnector{{*id, *fingerprint, *label}, *ip, *user, *version};
}

std::string FormatRefusal(const RemoteAliasRefusal& refusal) {
  return std::to_string(refusal.code) + " " + refusal.message;
}

RemoteAliasRefusal ParseRefusal(std::string_view value) {
  const RemoteAliasRefusal generic{ssh::open_failure::kConnectFailed, kChannelOpenFailed};
  if (value.size() > kMaxRefusalSize) return generic;
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return generic;
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + space, code);
  // The digits must fill everything before the space: "2x msg" stops at the x, and an empty or
  // overflowing number sets ec.
  if (ec != std::errc() || end != value.data() + space) return generic;
  if (code != ssh::open_failure::kAdministrativelyProhibited && code != ssh::open_failure::kConnectFailed) {
    return generic;
  }
  return RemoteAliasRefusal{code, std::string(value.substr(space + 1))};
}

}  // namespace sshtunnel::cluster
