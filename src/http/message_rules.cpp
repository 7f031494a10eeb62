#include "http/message_rules.h"

#include <boost/beast/core/string.hpp>

#include <array>
#include <string_view>

namespace sshtunnel::http {

namespace beast = boost::beast;

namespace {

// Names a Connection header cannot remove. The framing of a message belongs to the edge, which sets it
// to match exactly the body it sends: a visitor naming Content-Length in Connection must not turn its body
// into a second request on a kept backend connection. Host and the forwarding headers the edge writes
// itself are trusted values, and a visitor does not get to drop them either.
constexpr std::array<std::string_view, 7> kNeverHopByHop = {
    "Host", "Content-Length", "Transfer-Encoding", "X-Real-Ip", "X-Forwarded-For", "X-Forwarded-Host",
    "X-Forwarded-Proto"};

bool neverHopByHop(std::string_view name) {
  for (std::string_view n : kNeverHopByHop) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with every non-empty element of every field named `name` (fields of one name are kept
// together, in arrival order).
template <class F>
void forEachToken(const bhttp::fields& h, std::string_view name, F&& f) {
  auto [begin, end] = h.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view token = trim(list.substr(0, comma));
      if (!token.empty()) f(token);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

TransferCoding transferCoding(const bhttp::fields& header) {
  if (header.find(bhttp::field::transfer_encoding) == header.end()) return TransferCoding::kNone;
  std::size_t codings = 0;
  bool chunked = false;
  forEachToken(header, "Transfer-Encoding", [&](std::string_view t) {
    ++codings;
    chunked = beast::iequals(t, "chunked");
  });
  return codings == 1 && chunked ? TransferCoding::kChunked : TransferCoding::kOther;
}

bool requestFramingRefused(const bhttp::request_header<>& header) {
  const TransferCoding coding = transferCoding(header);
  return coding == TransferCoding::kOther || (coding == TransferCoding::kChunked && header.version() < 11);
}

HopByHopFields::HopByHopFields(const bhttp::fields& header) {
  forEachToken(header, "Connection", [&](std::string_view t) {
    if (!neverHopByHop(t)) listed_.push_back(t);
  });
}

bool HopByHopFields::contains(const bhttp::fields::value_type& field) const {
  switch (field.name()) {
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
      return true;
    default:
      break;
  }
  for (std::string_view name : listed_) {
    if (beast::iequals(name, field.name_string())) return true;
  }
  return false;
}

void removeHopByHopHeaders(bhttp::fields& header) {
  const HopByHopFields hop(header);
  // Marked first and erased after: the listed names are views into the Connection field's value.
  boost::container::small_vector<bhttp::fields::const_iterator, 8> drop;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (hop.contains(*it)) drop.push_back(it);
  }
  for (auto it : drop) header.erase(it);
}

std::string upgradeType(const bhttp::fields& header) {
  bool upgrade = false;
  forEachToken(header, "Connection", [&](std::string_view t) { upgrade = upgrade || beast::iequals(t, "upgrade"); });
  if (!upgrade) return {};
  return std::string(header["Upgrade"]);
}

}  // namespace sshtunnel::http
