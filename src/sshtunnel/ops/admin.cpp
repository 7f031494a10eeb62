#include "sshtunnel/ops/admin.h"

#include "sshtunnel/forward/http/host_routes.h"

#include "log/logger.h"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <optional>

namespace sshtunnel::http {
namespace {

namespace bhttp = beast::http;
namespace json = boost::json;

constexpr const char* kUnauthorized = "unauthorized";
constexpr const char* kMethodNotAllowed = "method not allowed";
constexpr const char* kInvalidJSON = "invalid json";
constexpr const char* kUserIDRequired = "user_id required";
constexpr const char* kLogDisconnected = "Disconnected tunnels for banned user";

std::mutex g_cancel_mu;
CancelPfsForUserFunc g_cancel;

// White space as Unicode defines it, so an id pasted with a no-break space still matches.
std::size_t spaceAt(std::string_view s, std::size_t i, bool backwards) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (!backwards) {
    const unsigned char c = byte(i);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
    if (i + 2 < s.size()) {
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
    if (spaceAt(s, i - len, false) == len) return len;
  }
  return 0;
}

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
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  json::stream_parser parser({}, opt);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return std::nullopt;
  const json::value v = parser.release();
  std::string id;
  if (v.is_null()) return id;
  if (!v.is_object()) return std::nullopt;
  bool bad = false;
  for (const auto& kv : v.get_object()) {
    if (!asciiEqualFold(kv.key(), "user_id")) continue;
    if (kv.value().is_string()) {
      id = std::string(kv.value().get_string());
    } else if (!kv.value().is_null()) {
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
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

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

std::vector<std::string> cancelViaInstalledTable(const std::string& userID) {
  CancelPfsForUserFunc cancel;
  {
    std::lock_guard lock(g_cancel_mu);
    cancel = g_cancel;
  }
  // Called outside the hook's lock: cancelling forwards may take as long as it needs.
  return cancel ? cancel(userID) : CancelPfsForUser(userID);
}

asio::awaitable<Response> disconnectUser(Request& req, const std::string& token, const CancelPfsForUserFunc& cancel) {
  // Authorisation first, so an unauthenticated caller learns nothing about the endpoint.
  if (!authorizedAdminRequest(req, token)) co_return TextResponse(req, bhttp::status::unauthorized, kUnauthorized);
  if (req.method() != bhttp::verb::post) {
    co_return TextResponse(req, bhttp::status::method_not_allowed, kMethodNotAllowed);
  }
  auto decoded = decodeUserID(req.body());
  if (!decoded) co_return TextResponse(req, bhttp::status::bad_request, kInvalidJSON);
  const std::string userID(trimSpace(*decoded));
  if (userID.empty()) co_return TextResponse(req, bhttp::status::bad_request, kUserIDRequired);

  const std::vector<std::string> hosts = cancel(userID);
  logging::warn(kLogDisconnected, {{"userID", userID},
                                   {"count", static_cast<std::int64_t>(hosts.size())},
                                   {"hosts", hostsForLog(hosts)}});

  Response res(bhttp::status::ok, req.version());
  res.set(bhttp::field::content_type, "application/json");
  res.body() = disconnectResponseBody(hosts);
  res.keep_alive(req.keep_alive());
  co_return res;
}

}  // namespace

void setCancelPfsForUser(CancelPfsForUserFunc cancel) {
  std::lock_guard lock(g_cancel_mu);
  g_cancel = std::move(cancel);
}

bool authorizedAdminRequest(const Request& req, std::string_view token) {
  if (token.empty()) return false;
  std::string_view presented = req[kAdminTokenHeader];
  // The dedicated header, when sent, decides alone.
  if (presented.empty()) {
    presented = req[bhttp::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    presented = trimSpace(presented);
  }
  if (presented.empty()) return false;
  // Comparing fixed-size digests in constant time reveals neither the token's length nor how much of a
  // guess was right.
  const auto got = sha256(presented);
  const auto want = sha256(token);
  return CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

std::function<std::optional<Response>(const Request&)> NewAdminScreen(std::string token) {
  return [token = std::move(token)](const Request& req) -> std::optional<Response> {
    std::string_view target = req.target();
    if (target.substr(0, target.find('?')) != kAdminDisconnectUserPath) {
      return TextResponse(req, bhttp::status::not_found, "404 page not found");
    }
    if (!authorizedAdminRequest(req, token)) return TextResponse(req, bhttp::status::unauthorized, kUnauthorized);
    return std::nullopt;
  };
}

Handler NewAdminHandler(std::string token) { return NewAdminHandler(std::move(token), cancelViaInstalledTable); }

Handler NewAdminHandler(std::string token, CancelPfsForUserFunc cancel) {
  return [token = std::move(token), cancel = std::move(cancel)](Request& req,
                                                                const RequestInfo&) -> asio::awaitable<Response> {
    std::string_view target = req.target();
    if (target.substr(0, target.find('?')) != kAdminDisconnectUserPath) {
      co_return TextResponse(req, bhttp::status::not_found, "404 page not found");
    }
    co_return co_await disconnectUser(req, token, cancel);
  };
}

}  // namespace sshtunnel::http
