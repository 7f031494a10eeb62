#include "sshtunnel/session/proxy_options.h"

#include "async/task.h"
#include "base/strip_port.h"
#include "base/utf8.h"
#include "log/logger.h"
#include "ssh/base64.h"

#include "sshtunnel/session/connection_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>

namespace sshtunnel::ssh2 {
namespace {

// Texts shown to the user on the session's standard error.
constexpr const char* kErrTooLong = "SSH options exceed 512 bytes";
constexpr const char* kErrUsage =
    "supported options: --host-header=HOST[:PORT], --https-only, --request-header=NAME:VALUE, "
    "--remove-request-header=NAME, --list, --basic-auth=USER:PASSWORD, --allow-ip=CIDR[,CIDR...], "
    "--deny-ip=CIDR[,CIDR...], --log-requests, --help (no shell commands)";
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
constexpr const char* kErrBasicAuthUser = "invalid basic auth user";
constexpr const char* kErrBasicAuthPassword = "invalid basic auth password";
constexpr const char* kErrIPRange = "invalid IP range %s";
constexpr const char* kErrTooManyIPRanges = "at most 16 IP ranges in all";

constexpr std::size_t kMaxCommandBytes = 512;
constexpr std::size_t kMaxHeaderChanges = 8;
constexpr std::size_t kMaxHostHeaderBytes = 260;
constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxHeaderValueBytes = 256;
constexpr std::size_t kMaxHeaderNameBytes = 64;
constexpr std::size_t kMaxBasicAuthUserBytes = 64;
constexpr std::size_t kMaxBasicAuthPasswordBytes = 128;
constexpr std::size_t kMaxIPRanges = 16;

constexpr std::string_view kOptHostHeader = "--host-header";
constexpr std::string_view kOptHTTPSOnly = "--https-only";
constexpr std::string_view kOptRequestHeader = "--request-header";
constexpr std::string_view kOptRemoveRequestHeader = "--remove-request-header";
constexpr std::string_view kOptList = "--list";
constexpr std::string_view kOptHelp = "--help";
constexpr std::string_view kOptBasicAuth = "--basic-auth";
constexpr std::string_view kOptAllowIP = "--allow-ip";
constexpr std::string_view kOptDenyIP = "--deny-ip";
constexpr std::string_view kOptLogRequests = "--log-requests";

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


bool hasControl(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::optional<std::array<unsigned char, 16>> parseAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// "ADDR" or "ADDR/PREFIX"; a bare address is a single host.
std::optional<IPRange> parseIPRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view addrText = text.substr(0, slash);
  // The prefix length counts in the family the address is written in; IPv4 is stored mapped, 96 bits on.
  const bool v4Text = addrText.find(':') == std::string_view::npos;
  auto addr = parseAddress(addrText);
  if (!addr) return std::nullopt;
  unsigned prefix = 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !allDigits(digits)) return std::nullopt;
    unsigned n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > (v4Text ? 32u : 128u)) return std::nullopt;
    prefix = v4Text ? n + 96 : n;
  }
  IPRange range;
  range.Prefix = prefix;
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned bits = prefix > i * 8 ? std::min(8u, prefix - i * 8) : 0;
    const auto mask = static_cast<unsigned char>(bits == 0 ? 0 : 0xFF << (8 - bits));
    range.Addr[i] = (*addr)[i] & mask;
  }
  return range;
}

// The comma-separated ranges of one "--allow-ip" or "--deny-ip" word, appended to `out`.
base::Result<void> parseIPRanges(std::string_view value, std::size_t alreadyGiven, std::vector<IPRange>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view item = value.substr(start, comma == std::string_view::npos ? comma : comma - start);
    auto range = parseIPRange(item);
    if (!range) {
      std::string text = kErrIPRange;
      text.replace(text.find("%s"), 2, logging::quote(item));
      return base::Error(text);
    }
    if (alreadyGiven + out.size() >= kMaxIPRanges) return base::Error(kErrTooManyIPRanges);
    out.push_back(*range);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// "--basic-auth=USER:PASSWORD": the user has no ":", so the first one separates the two.
base::Result<std::array<unsigned char, 32>> parseBasicAuth(std::string_view value) {
  const std::size_t colon = value.find(':');
  const std::string_view user = value.substr(0, colon);
  if (user.empty() || user.size() > kMaxBasicAuthUserBytes || hasControl(user)) return base::Error(kErrBasicAuthUser);
  const std::string_view password = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
  if (password.empty() || password.size() > kMaxBasicAuthPasswordBytes || hasControl(password))
    return base::Error(kErrBasicAuthPassword);
  return sha256(value);
}

}  // namespace

bool IPRange::Contains(const std::array<unsigned char, 16>& addr) const {
  unsigned bits = Prefix;
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(8u, bits);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((addr[i] & mask) != Addr[i]) return false;
    bits -= take;
  }
  return true;
}

std::optional<std::array<unsigned char, 16>> visitorAddress(std::string_view hostport) {
  if (auto bare = parseAddress(hostport)) return bare;  // an IPv6 address without brackets or port
  return parseAddress(util::StripPort(hostport));
}

bool ProxyConfig::AllowsVisitor(std::string_view remoteAddr) const {
  if (!HasIPRules()) return true;
  const auto addr = visitorAddress(remoteAddr);
  if (!addr) return false;
  for (const auto& range : DenyIPs) {
    if (range.Contains(*addr)) return false;
  }
  if (AllowIPs.empty()) return true;
  for (const auto& range : AllowIPs) {
    if (range.Contains(*addr)) return true;
  }
  return false;
}

bool ProxyConfig::BasicAuthMatches(std::string_view authorization) const {
  if (!BasicAuth) return true;
  // "Basic" (any letter case), white space, then the base64 of "USER:PASSWORD".
  constexpr std::string_view kScheme = "basic";
  if (authorization.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return false;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  const auto decoded = ssh::base64_decode(rest);
  if (!decoded) return false;
  const auto got = sha256(*decoded);
  return CRYPTO_memcmp(got.data(), BasicAuthDigest.data(), got.size()) == 0;
}

base::Result<void> ProxyOptions::Configure(std::string_view command) {
  auto parsed = parseProxyOptions(command);
  // A bad command leaves the holder unconfigured, so a later session of the connection may still set it.
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  if (configured_) return base::Error(kErrNotInitialSession);
  config_.store(std::make_shared<const ProxyConfig>(std::move(*parsed)), std::memory_order_release);
  configured_ = true;
  settled_.fire();
  return {};
}

void ProxyOptions::Settle() {
  {
    std::lock_guard lock(mu_);
    if (!configured_) settledBeforeOptions_ = true;
  }
  settled_.fire();
}

bool ProxyOptions::SettledBeforeOptions() {
  std::lock_guard lock(mu_);
  return settledBeforeOptions_;
}

bool ProxyConfig::HasAccessRules() const { return BasicAuth || HasIPRules(); }

bool proxyOptionsSettled(const async::Context* ctx) {
  const auto* holder = ctx ? ctx->value<proxyOptionsKey>() : nullptr;
  return !holder || !*holder || (*holder)->Settled();
}

boost::asio::awaitable<void> awaitProxyOptions(std::shared_ptr<async::Context> ctx, std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto* holder = ctx ? ctx->value<proxyOptionsKey>() : nullptr;
  if (!holder || !*holder || (*holder)->Settled()) co_return;
  auto settled = (*holder)->settled();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The connection's end settles nothing by itself; the forward's context ending stops the wait too.
  (void)co_await (settled.async_wait(async::use_tuple) || timer.async_wait(async::use_tuple) ||
                  ctx->async_wait(async::use_tuple));
}

std::string proxyOptionsHelp() {
  return "Options go after the server name and \"--\", in place of a remote command, e.g.\r\n"
         "  ssh -R 80:localhost:3000 SERVER -- --https-only --basic-auth=me:secret\r\n"
         "\r\n"
         "  --host-header=HOST[:PORT]     send this Host header to your local service\r\n"
         "  --https-only                  redirect plain-HTTP visitors to HTTPS\r\n"
         "  --request-header=NAME:VALUE   set a header on every request to your service (up to 8)\r\n"
         "  --remove-request-header=NAME  remove a header from every request to your service (up to 8)\r\n"
         "  --list                        show the tunnels open for your key, then exit\r\n"
         "  --basic-auth=USER:PASSWORD    visitors must log in with these HTTP Basic credentials\r\n"
         "  --allow-ip=CIDR[,CIDR...]     only visitors from these addresses reach HTTP and public TCP tunnels\r\n"
         "  --deny-ip=CIDR[,CIDR...]      visitors from these addresses are refused (deny wins)\r\n"
         "  --log-requests                show a line here for every visitor request\r\n"
         "  --help                        show this help, then exit\r\n";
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
         name == kOptRemoveRequestHeader || name == kOptList || name == kOptHelp || name == kOptBasicAuth ||
         name == kOptAllowIP || name == kOptDenyIP || name == kOptLogRequests;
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
  bool seenAllowIP = false;
  bool seenDenyIP = false;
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
    } else if (name == kOptHelp) {
      if (hasValue || config.Help) return base::Error(kErrUsage);
      config.Help = true;
    } else if (name == kOptLogRequests) {
      if (hasValue || config.LogRequests) return base::Error(kErrUsage);
      config.LogRequests = true;
    } else if (name == kOptBasicAuth) {
      if (!hasValue || config.BasicAuth) return base::Error(kErrUsage);
      auto digest = parseBasicAuth(value);
      if (!digest) return digest.error();
      config.BasicAuth = true;
      config.BasicAuthDigest = *digest;
    } else if (name == kOptAllowIP || name == kOptDenyIP) {
      const bool allow = name == kOptAllowIP;
      bool& seen = allow ? seenAllowIP : seenDenyIP;
      if (!hasValue || seen) return base::Error(kErrUsage);
      seen = true;
      auto& list = allow ? config.AllowIPs : config.DenyIPs;
      const auto& other = allow ? config.DenyIPs : config.AllowIPs;
      if (auto parsed = parseIPRanges(value, other.size(), list); !parsed) return parsed.error();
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
