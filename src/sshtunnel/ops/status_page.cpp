/*
 * Turns one StatusPageData snapshot into a complete HTML string and supplies the text codecs that
 * such a page and its form need. renderStatusPage appends to a single buffer from top to bottom,
 * handing it to tunnelRows and identityRows for the two tables, which in turn build their cells
 * from small helpers returning finished markup. Text from the snapshot passes through htmlEscape
 * as it is placed, and cursors through percentEncode, so a helper's result must not be escaped a
 * second time. The style text is shared between the document and statusPageCSP, which hashes it,
 * so the two have to stay byte for byte the same. Apart from that policy string, built once,
 * nothing is kept between calls.
 */
#include "sshtunnel/ops/status_page.h"

#include "ssh/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace sshtunnel::http {
namespace {

// The page's only style. The policy names its digest, so no other style (injected or not) applies.
constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#1b1f23;background:#fff}"
    "h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.6em 0 .4em}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{text-align:left;padding:.35em .6em;border-bottom:1px solid #d8dee4;vertical-align:top}"
    "th{background:#f3f5f7;font-weight:600}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".sub{color:#57606a;font-size:.85em;word-break:break-all}.empty{color:#57606a}"
    ".notice{padding:.5em .8em;border-radius:4px;background:#e6f4ea;border:1px solid #a6d5b0}"
    ".notice.error{background:#fdecea;border-color:#f1aeb5}"
    ".token{margin:1em 0;padding:.6em .8em;background:#f6f8fa;border:1px solid #d8dee4;border-radius:4px}"
    "th .sub{display:block;font-weight:400}"
    "button{font:inherit;padding:.15em .7em;cursor:pointer}nav{margin:.5em 0}nav a{margin-right:1em}";

// Encodes the 32 raw digest bytes, not their hex form, because a CSP 'sha256-...' source is
// compared as base64 of the binary hash.
std::string sha256Base64(std::string_view s) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return ssh::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Uses gmtime_r with a local tm, so concurrent calls share no static buffer. A four-digit year
// gives 23 characters, well within buf.
std::string utcTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return buf;
}

// Shows the two largest units and truncates the rest: 3725 s is 3725/3600 = 1 h, then 3725%3600 =
// 125 and 125/60 = 2, giving "1h 2m". 90000 s gives "1d 1h".
std::string age(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
  // A clock stepped back reads as no time at all.
  const auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m " + std::to_string(secs % 60) + "s";
  if (secs < 86400) return std::to_string(secs / 3600) + "h " + std::to_string(secs % 3600 / 60) + "m";
  return std::to_string(secs / 86400) + "d " + std::to_string(secs % 86400 / 3600) + "h";
}

// The visible size is rounded by formatBytes, so the exact count is kept in the tooltip. Both are
// made of digits and fixed text, so no escaping is needed.
std::string bytesCell(std::uint64_t n) {
  return "<td class=\"n\" title=\"" + std::to_string(n) + " bytes\">" + formatBytes(n) + "</td>";
}

std::string connectionsCell(const ssh2::TunnelTraffic::Snapshot& t) {
  return "<td class=\"n\">" + std::to_string(t.openConnections) + " <span class=\"sub\">/ " +
         std::to_string(t.connections) + "</span></td>";
}

// The label, then the id and (when the id does not already hold it) the key fingerprint.
std::string identityCell(const standalonePluginIdentity& identity) {
  // An empty label falls back to the ID, and the test below then keeps that ID from being printed
  // twice.
  std::string out = "<td>" + htmlEscape(identity.Label.empty() ? identity.ID : identity.Label);
  if (!identity.Label.empty() && identity.Label != identity.ID) {
    out += "<div class=\"sub\">" + htmlEscape(identity.ID) + "</div>";
  }
  if (!identity.Fingerprint.empty() && !identity.ID.ends_with(identity.Fingerprint)) {
    out += "<div class=\"sub\">key " + htmlEscape(identity.Fingerprint) + "</div>";
  }
  return out + "</td>";
}

// Returns text ready for an href attribute: the separator is already "&amp;" and percentEncode
// emits no HTML special characters. With both cursors empty the result is plain "/", the first
// page of both lists.
std::string pageLink(std::string_view tunnels, std::string_view identities) {
  std::string query;
  if (!tunnels.empty()) query += "tunnels=" + percentEncode(tunnels);
  // The std::string wrapper is needed because the conditional yields a const char*, which cannot
  // be added to a string literal.
  if (!identities.empty()) query += std::string(query.empty() ? "" : "&amp;") + "identities=" + percentEncode(identities);
  return query.empty() ? "/" : "/?" + query;
}

void tunnelRows(std::string& out, const StatusPageData& d) {
  out += "<table><thead><tr><th>Kind</th><th>Name / URL</th><th>Identity</th><th>Remote address</th>"
         "<th>Started</th><th class=\"n\">Connections <span class=\"sub\">open / all</span></th>"
         "<th class=\"n\">To service</th><th class=\"n\">To visitors</th><th></th></tr></thead><tbody>";
  // The colspan must equal the number of header cells above, nine here, or the empty row will not
  // span the table.
  if (d.tunnels.empty()) out += "<tr><td colspan=\"9\" class=\"empty\">No live tunnels.</td></tr>";
  for (const auto& v : d.tunnels) {
    const auto& t = v.Tunnel;
    // The cells must follow the header's order. identityCell, connectionsCell and bytesCell bring
    // their own td tags, while the other values are wrapped here, and the raw ones are escaped on
    // the spot.
    out += "<tr><td>" + htmlEscape(t.Protocol) + "</td><td>" + htmlEscape(t.Endpoint) +
           "<div class=\"sub\">id " + htmlEscape(t.ID) + "</div></td>" + identityCell(t.Identity) + "<td>" +
           htmlEscape(t.RemoteIP) + "<div class=\"sub\">" + htmlEscape(t.ClientVersion) + "</div></td><td>" +
           utcTime(t.StartedAt) + "<div class=\"sub\">for " + age(t.StartedAt, d.now) + "</div></td>" +
           connectionsCell(v.Traffic) + bytesCell(v.Traffic.bytesToService) + bytesCell(v.Traffic.bytesToVisitor) +
           "<td><button type=\"submit\" name=\"tunnel_id\" value=\"" + htmlEscape(t.ID) +
           "\">Disconnect</button></td></tr>";
  }
  out += "</tbody></table>";
}

void identityRows(std::string& out, const StatusPageData& d) {
  out += "<table><thead><tr><th>Identity</th><th class=\"n\">SSH connections</th>"
         "<th class=\"n\">Tunnels</th><th class=\"n\">Tunnel connections <span class=\"sub\">open / all</span></th>"
         "<th class=\"n\">To service</th><th class=\"n\">To visitors</th><th></th></tr></thead><tbody>";
  if (d.identities.empty()) out += "<tr><td colspan=\"7\" class=\"empty\">Nobody is connected.</td></tr>";
  for (const auto& v : d.identities) {
    // The button value is the identity's ID and not its label, since the label may be empty and is
    // only for display.
    out += "<tr>" + identityCell(v.Identity) + "<td class=\"n\">" + std::to_string(v.Connections) +
           "</td><td class=\"n\">" +
           std::to_string(v.Tunnels) + "</td>" + connectionsCell(v.Traffic) + bytesCell(v.Traffic.bytesToService) +
           bytesCell(v.Traffic.bytesToVisitor) + "<td><button type=\"submit\" name=\"identity_id\" value=\"" +
           htmlEscape(v.Identity.ID) + "\">Disconnect</button></td></tr>";
  }
  out += "</tbody></table>";
}

}  // namespace

// Works in one pass, so the '&' of an emitted reference is not escaped again; calling it twice on
// the same text would turn "&lt;" into "&amp;lt;". UTF-8 multibyte sequences pass unchanged, as
// their bytes never equal these ASCII characters.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Splits on '&' and '=' before decoding, so an escaped separator stays data: "a=1%262&b" gives a =
// "1&2" and b = "". One bad escape rejects the whole text rather than dropping a single pair.
std::optional<std::map<std::string, std::string>> parseFormEncoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view in) -> std::optional<std::string> {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%') {
        // Both hex digits must lie inside the input: "%4" fails since 0+2 >= 2, while "%41" passes
        // and becomes 4*16+1 = 65, 'A'.
        if (i + 2 >= in.size()) return std::nullopt;
        const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits only; the loop's own increment steps past the '%'.
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // A trailing '&' leaves amp + 1 equal to the size, which substr accepts and returns as empty,
    // ending the loop.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Tolerates doubled, leading or trailing '&' without creating a field with an empty name.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    // A pair without '=' is a name with an empty value; only the first '=' splits, so later ones
    // belong to the value.
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields[std::move(*name)] = std::move(*value);
  }
  return fields;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and c >> 4 would index before
    // kHex. As unsigned, 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Divides by 1024 until the value drops below it, with one decimal under 10 and none from there:
// 1536 gives "1.5 KiB", 10240 gives "10 KiB".
std::string formatBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  // The second condition keeps unit a valid index into kUnits; the largest 64-bit count comes to
  // about 16 EiB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[unit]);
  return buf;
}

// The static is initialised once, even with concurrent first calls, and the returned reference
// stays valid until program exit.
const std::string& statusPageCSP() {
  static const std::string policy = "default-src 'none'; style-src 'sha256-" + sha256Base64(kStyle) +
                                    "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  return policy;
}

std::string renderStatusPage(const StatusPageData& d) {
  std::string out;
  // Only a size estimate to limit reallocations; a longer page still grows the string.
  out.reserve(8192 + 1024 * (d.tunnels.size() + d.identities.size()));
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>sshtunnel status</title><style>";
  // Must be inserted verbatim, with nothing between the style tags but kStyle: one extra space or
  // newline changes the digest and the browser drops the style.
  out += kStyle;
  out += "</style></head><body><h1>sshtunnel status</h1><nav>As of " + utcTime(d.now) +
         " <a href=\"/\">Refresh</a></nav>";
  if (!d.notice.empty()) {
    out += std::string("<p class=\"notice") + (d.noticeIsError ? " error" : "") + "\" role=\"status\">" +
           htmlEscape(d.notice) + "</p>";
  }
  // One form around both tables: the pressed button names what to disconnect, and the single token field
  // goes with it. The token is posted, never put in a link.
  out += "<form method=\"post\" action=\"/disconnect\" autocomplete=\"off\"><div class=\"token\"><label>Admin token "
         "<input type=\"password\" name=\"token\" required autocomplete=\"off\"></label> "
         "<span class=\"sub\">needed by the Disconnect buttons</span></div>";
  // The count is the caller's total, not the number of rows below, which is only one page of the
  // list.
  out += "<h2>Tunnels (" + std::to_string(d.tunnelCount) + ")</h2>";
  tunnelRows(out, d);
  if (!d.nextTunnels.empty()) {
    // The link carries this list's cursor alone, leaving the identities cursor out.
    out += "<nav><a href=\"" + pageLink(d.nextTunnels, "") + "\">More tunnels</a></nav>";
  }
  out += "<h2>Identities</h2>";
  identityRows(out, d);
  if (!d.nextIdentities.empty()) {
    out += "<nav><a href=\"" + pageLink("", d.nextIdentities) + "\">More identities</a></nav>";
  }
  // The form closes only after both tables, because the row buttons submit the token field through
  // being inside it.
  out += "</form></body></html>\n";
  return out;
}

}  // namespace sshtunnel::http
