#include "sshtunnel/session/proxy_options.h"

#include "base/utf8.h"

#include "sshtunnel/session/connection_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <set>

namespace sshtunnel::ssh2 {
namespace {

// Texts shown to the user on the session's standard error.
constexpr const char* kErrTooLong = "SSH options exceed 512 bytes";
constexpr const char* kErrUsage =
    "supported options: --host-header=HOST[:PORT], --https-only, --request-header=NAME:VALUE, "
    "--remove-request-header=NAME, --list (no shell commands)";
constexpr const char* kErrHeaderTwice = "each request header may be changed only once";
constexpr const char* kErrHostHeader = "invalid Host header";
constexpr const char* kErrHostPort = "Host port must be between 1 and 65535";
constexpr const char* kErrHostTooLong = "Host name too long";
constexpr const char* kErrBracketedHost = "bracketed Host must be IPv6";
constexpr const char* kErrHostName = "invalid Host name";
constexpr const char* kErrRequestHeaderForm = "request header must be NAME:VALUE without whitespace";
constexpr const char* kErrRequestHeaderValue = "invalid request header value";
constexpr const char* kErrHeaderName = "invalid request header name";
constexpr const char* kErrRoutingHeader = "Zelvio routing headers cannot be changed";
constexpr const char* kErrHopByHopHeader = "hop-by-hop and routing headers cannot be changed";
constexpr const char* kErrNotInitialSession = "proxy options require the initial SSH session";

constexpr std::size_t kMaxCommandBytes = 512;
constexpr std::size_t kMaxHeaderChanges = 8;
constexpr std::size_t kMaxHostHeaderBytes = 260;
constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxHeaderValueBytes = 256;
constexpr std::size_t kMaxHeaderNameBytes = 64;

constexpr std::string_view kOptHostHeader = "--host-header";
constexpr std::string_view kOptHTTPSOnly = "--https-only";
constexpr std::string_view kOptRequestHeader = "--request-header";
constexpr std::string_view kOptRemoveRequestHeader = "--remove-request-header";
constexpr std::string_view kOptList = "--list";

// Byte length of the white-space character starting at s[i], 0 when there is none. White space is the
// Unicode set, not only ASCII: SSH clients pass the command through byte for byte, and a no-break space
// between two options must separate them exactly as an ordinary space would.
std::size_t spaceAt(std::string_view s, std::size_t i) { return base::unicode_space_at(s, i); }

bool startsWithSpace(std::string_view s) { return !s.empty() && spaceAt(s, 0) != 0; }

bool endsWithSpace(std::string_view s) {
  // The longest white-space sequence is 3 bytes; look for one ending exactly at the end.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (spaceAt(s, s.size() - len) == len) return true;
  }
  return false;
}

// The words of the command: split at runs of white space, ignoring it at both ends.
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = spaceAt(s, i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size() && spaceAt(s, i) == 0) ++i;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// "" or ":" followed by digits only: the port part a URL authority may carry.
bool validOptionalPort(std::string_view s) { return s.empty() || (s[0] == ':' && allDigits(s.substr(1))); }

// Characters a URL authority's host may hold without percent-encoding: unreserved and sub-delims, the
// port and IP-literal delimiters, plus "<" and ">" which lenient URL parsers let through. Bytes beyond
// ASCII are allowed (an internationalised name is refused later, as a bad label).
bool isURLHostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if (isAlnum(static_cast<char>(c))) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether "http://" + value is a URL whose authority is exactly the value. The characters that would end
// the authority or introduce a user part ("/", "?", "#", "@") and "%" have already been refused.
bool parsesAsURLHost(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || !isURLHostByte(c)) return false;
  }
  if (value.front() == '[') {
    const std::size_t close = value.rfind(']');
    if (close == std::string_view::npos) return false;
    return validOptionalPort(value.substr(close + 1));
  }
  const std::size_t colon = value.rfind(':');
  return colon == std::string_view::npos || validOptionalPort(value.substr(colon));
}

// Splits a URL authority into host (brackets removed) and port, the port being the digits after the last
// ":" when they are all digits; otherwise the whole text is the host.
void splitURLHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  host = hostport;
  port = {};
  const std::size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && allDigits(hostport.substr(colon + 1))) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

bool validPortNumber(std::string_view digits) {
  if (digits.empty()) return false;
  std::uint32_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return false;  // also stops overflow on long digit runs
  }
  return n >= 1;
}

bool isIPv6Literal(std::string_view host) {
  const std::string text(host);
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  // inet_pton refuses a plain dotted IPv4 address, which must not pass as a bracketed literal.
  return inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

// One DNS label: 1 to 63 letters, digits or hyphens, not starting or ending with a hyphen.
bool validHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
  for (char c : label) {
    if (!isAlnum(c) && c != '-') return false;
  }
  return true;
}

// RFC 7230 token characters.
bool isTokenChar(char c) {
  static constexpr std::string_view kSymbols = "!#$&*+.^_`|~-";
  return isAlnum(c) || kSymbols.find(c) != std::string_view::npos;
}

}  // namespace

base::Result<void> ProxyOptions::Configure(std::string_view command) {
  auto parsed = parseProxyOptions(command);
  // A bad command leaves the holder unconfigured, so a later session of the connection may still set it.
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  if (configured_) return base::Error(kErrNotInitialSession);
  config_.store(std::make_shared<const ProxyConfig>(std::move(*parsed)), std::memory_order_release);
  configured_ = true;
  return {};
}

ProxyConfig ProxyConfigFromContext(const async::Context* ctx) {
  if (!ctx) return {};
  const auto* holder = ctx->value<proxyOptionsKey>();
  if (!holder || !*holder) return {};
  auto config = (*holder)->Config();
  return config ? *config : ProxyConfig{};
}

bool isRecognizedProxyOption(std::string_view word) {
  const std::string_view name = word.substr(0, word.find('='));
  return name == kOptHostHeader || name == kOptHTTPSOnly || name == kOptRequestHeader ||
         name == kOptRemoveRequestHeader || name == kOptList;
}

base::Result<ProxyConfig> parseProxyOptions(std::string_view command) {
  const std::vector<std::string_view> words = splitWords(command);
  // Anything that does not start with an option is an ordinary remote command (or none): it is ignored,
  // never executed, and must not make the session fail however long it is.
  if (words.empty() || !isRecognizedProxyOption(words.front())) return ProxyConfig{};
  if (command.size() > kMaxCommandBytes) return base::Error(kErrTooLong);

  ProxyConfig config;
  bool seenHTTPSOnly = false;
  bool seenHostHeader = false;
  // Lower-case names of every header set or removed so far: set-then-remove (or the reverse) in one
  // command has no clear meaning, so each header may be touched once.
  std::set<std::string, std::less<>> changed;

  for (std::string_view word : words) {
    const std::size_t eq = word.find('=');
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view name = word.substr(0, eq);
    const std::string_view value = hasValue ? word.substr(eq + 1) : std::string_view{};

    if (name == kOptHTTPSOnly) {
      if (hasValue || seenHTTPSOnly) return base::Error(kErrUsage);
      seenHTTPSOnly = true;
      config.HTTPSOnly = true;
    } else if (name == kOptList) {
      if (hasValue || config.List) return base::Error(kErrUsage);
      config.List = true;
    } else if (name == kOptHostHeader) {
      if (!hasValue || seenHostHeader) return base::Error(kErrUsage);
      auto host = validateHostHeader(value);
      if (!host) return host.error();
      seenHostHeader = true;
      config.HostHeader = std::move(*host);
    } else if (name == kOptRequestHeader) {
      if (!hasValue || config.RequestHeaders.size() >= kMaxHeaderChanges) return base::Error(kErrUsage);
      auto header = parseRequestHeader(value);
      if (!header) return header.error();
      if (!changed.insert(toLower(header->Name)).second) return base::Error(kErrHeaderTwice);
      config.RequestHeaders.push_back(std::move(*header));
    } else if (name == kOptRemoveRequestHeader) {
      if (!hasValue || config.RemoveRequestHeaders.size() >= kMaxHeaderChanges) return base::Error(kErrUsage);
      auto header = validateMutableHeaderName(value);
      if (!header) return header.error();
      if (!changed.insert(toLower(*header)).second) return base::Error(kErrHeaderTwice);
      config.RemoveRequestHeaders.push_back(std::move(*header));
    } else {
      return base::Error(kErrUsage);
    }
  }
  return config;
}

base::Result<std::string> validateHostHeader(std::string_view value) {
  // Characters that could smuggle a path, query, user part or a second header line into the request the
  // local service sees.
  static constexpr std::string_view kForbidden = "/?#@\\%\"'\r\n\t";
  if (value.empty() || value.size() > kMaxHostHeaderBytes || value.find_first_of(kForbidden) != std::string_view::npos)
    return base::Error(kErrHostHeader);
  if (!parsesAsURLHost(value)) return base::Error(kErrHostHeader);

  std::string_view host, port;
  splitURLHostPort(value, host, port);
  if (host.empty()) return base::Error(kErrHostHeader);

  if (value.back() == ':' || (!port.empty() && !validPortNumber(port))) return base::Error(kErrHostPort);

  if (value.front() == '[') {
    if (!isIPv6Literal(host)) return base::Error(kErrBracketedHost);
    return std::string(value);
  }
  if (host.size() > kMaxHostNameBytes) return base::Error(kErrHostTooLong);
  // A fully qualified name may end with one "."; a dotted IPv4 address passes as four labels.
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (!validHostLabel(host.substr(start, dot == std::string_view::npos ? dot : dot - start)))
      return base::Error(kErrHostName);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Kept exactly as written: letter case and port are the user's choice.
  return std::string(value);
}

base::Result<RequestHeader> parseRequestHeader(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return base::Error(kErrRequestHeaderForm);
  const std::string_view name = value.substr(0, colon);
  const std::string_view headerValue = value.substr(colon + 1);
  if (headerValue.empty() || headerValue.size() > kMaxHeaderValueBytes || startsWithSpace(headerValue) ||
      endsWithSpace(headerValue))
    return base::Error(kErrRequestHeaderForm);

  auto canonical = validateMutableHeaderName(name);
  if (!canonical) return canonical.error();

  // Control characters could split or corrupt the request line by line. Checking bytes is enough: in
  // UTF-8 a byte below 0x80 always stands for itself, and anything else (valid or not) is allowed.
  for (char ch : headerValue) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return base::Error(kErrRequestHeaderValue);
  }
  return RequestHeader{std::move(*canonical), std::string(headerValue)};
}

base::Result<std::string> validateMutableHeaderName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHeaderNameBytes) return base::Error(kErrHeaderName);
  for (char c : name) {
    if (!isTokenChar(c)) return base::Error(kErrHeaderName);
  }
  std::string canonical = canonicalHeaderName(name);
  const std::string lower = toLower(name);

  // The edge sets these itself to tell the local service who the visitor is; a user must not forge them.
  for (std::string_view prefix : {"zelvio-", "x-zelvio-", "x-forwarded-"}) {
    if (lower.starts_with(prefix)) return base::Error(kErrRoutingHeader);
  }
  // Connection-level headers belong to each hop; changing them would break framing or routing.
  static constexpr std::array<std::string_view, 12> kHopByHop = {
      "te",        "host",       "trailer",        "upgrade",          "forwarded",          "connection",
      "keep-alive", "content-length", "proxy-connection", "transfer-encoding", "proxy-authenticate",
      "proxy-authorization"};
  for (std::string_view h : kHopByHop) {
    if (lower == h) return base::Error(kErrHopByHopHeader);
  }
  return canonical;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace sshtunnel::ssh2
