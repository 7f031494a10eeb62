// The admin listener's status page: live tunnels and identities as one HTML document that needs neither
// scripts nor anything from another origin, with a disconnect button per row. The buttons belong to one
// form that carries the token the operator types into it, so the token never reaches a URL, a history
// entry or a Referer.
#pragma once

#include "sshtunnel/tunnels/registry.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::http {

// What the page shows: one page of each list, the cursors of the next pages, the totals and an outcome of
// the last disconnect.
struct StatusPageData {
  std::vector<standaloneTunnelView> tunnels;
  std::string nextTunnels;  // cursor, "" at the end
  std::int64_t tunnelCount = 0;
  std::vector<standaloneIdentityView> identities;
  std::string nextIdentities;
  std::string notice;  // shown above the lists when not empty; plain text
  bool noticeIsError = false;
  std::chrono::system_clock::time_point now;
};

// The document; every text that came from users (names, labels, identities, addresses) is escaped.
std::string renderStatusPage(const StatusPageData& data);

// The Content-Security-Policy of the page: nothing may load, only the page's own style applies, and its
// form may post only to this origin.
const std::string& statusPageCSP();

// Text for HTML content and attribute values: & < > " ' as character references.
std::string htmlEscape(std::string_view s);

// The name-value pairs of a query string or an application/x-www-form-urlencoded body ('+' is a space,
// %XX a byte); the last value of a repeated name wins. Nothing for malformed percent escapes.
std::optional<std::map<std::string, std::string>> parseFormEncoded(std::string_view text);

// Every byte outside the unreserved set as %XX, for a value inside a query string.
std::string percentEncode(std::string_view s);

// "1.5 KiB"-style sizes; below 1 KiB in bytes.
std::string formatBytes(std::uint64_t n);

}  // namespace sshtunnel::http
