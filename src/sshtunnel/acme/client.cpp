/*
 * Obtains certificates from an ACME CA over HTTPS. Obtain() runs the whole exchange: directory,
 * account, order, authorizations, challenges answered through the caller's board, finalize and
 * download. Its signed requests go through post(), which adds the nonce and the account's identity
 * and sends them with request(); pollStatus() repeats post() until a resource leaves its waiting
 * states. The directory's URLs, the account URL and the last unused nonce stay in the client, so a
 * later Obtain() can skip those steps.
 */
#include "sshtunnel/acme/client.h"

#include "async/task.h"
#include "log/logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>

namespace sshtunnel::acme {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kMaxReplyBody = 1 << 20;  // a chain or an order is a few KiB
constexpr std::size_t kMaxReplyHeader = 16 << 10;
// Counts the retries after the first attempt, so one call to post() sends its request at most six
// times.
constexpr int kBadNonceRetries = 5;
// Also the shortest wait: retryAfter() raises smaller values to it.
constexpr auto kDefaultPoll = 1s;
constexpr auto kLongestPoll = 60s;

// For an IPv6 literal, host loses the brackets, as the resolver and the certificate check need it,
// while authority keeps them for the Host header.
struct Url {
  std::string host;  // without brackets
  std::string port;
  std::string authority;
  std::string target;
};

base::Result<Url> parseUrl(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return base::Error("bad URL " + logging::quote(text));
  const boost::urls::url_view& v = *parsed;
  // Every ACME resource is served over HTTPS.
  if (v.scheme_id() != boost::urls::scheme::https) return base::Error("not an https URL: " + logging::quote(text));
  Url u;
  u.host = v.host_address();
  // User info is refused because it is part of the authority, which is sent as the Host header.
  if (u.host.empty() || v.has_userinfo()) return base::Error("bad URL " + logging::quote(text));
  u.port = v.has_port() ? std::string(v.port()) : "443";
  u.authority = std::string(v.encoded_authority());
  const std::string_view target = v.encoded_target();
  // A request target has to start with a slash, so an empty path becomes "/" and a bare "?a=1"
  // becomes "/?a=1".
  u.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  return u;
}

std::optional<json::object> parseObject(std::string_view body) {
  boost::system::error_code ec;
  // The overload with an error code reports malformed text through ec instead of throwing, which
  // matters because the body comes from the network.
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string text(const json::object& o, std::string_view key) {
  // A missing key and a value of another type both give an empty string, so callers have one case
  // to test.
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct Problem {
  std::string type;
  std::string detail;
};

Problem problemOf(const Client::Reply& reply) {
  Problem p;
  if (auto o = parseObject(reply.body)) {
    p.type = text(*o, "type");
    p.detail = text(*o, "detail");
  }
  // An answer without a usable problem document still gets a type, such as "HTTP 503", so the
  // error built by post() says something.
  if (p.type.empty()) p.type = "HTTP " + std::to_string(reply.status);
  return p;
}

std::chrono::seconds retryAfter(const std::string& value) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Only a plain number of seconds is accepted, to its last character. The date form of
  // Retry-After, an empty value or trailing text gives the default.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return kDefaultPoll;
  // "0" becomes 1 s, "5" stays 5 s and "600" becomes 60 s, so the CA can neither cause a busy loop
  // nor stall the order with one long wait.
  return std::clamp(std::chrono::seconds(n), std::chrono::seconds(kDefaultPoll), std::chrono::seconds(kLongestPoll));
}

// Withdraws the challenge answers published for an order however the order ends.
struct Published {
  // A reference to Obtain()'s own parameter, which outlives the locals of the coroutine.
  ChallengeBoard& board;
  std::vector<Challenge> answers;
  // Runs on each co_return that follows the declaration, and also when the coroutine is destroyed
  // while suspended.
  ~Published() {
    for (const auto& a : answers) board.remove(a);
  }
};

// The error of the first failed challenge of an invalid authorization, as the CA told it.
std::string challengeError(const json::object& authz) {
  if (const auto* list = authz.if_contains("challenges"); list && list->is_array()) {
    for (const auto& c : list->as_array()) {
      if (!c.is_object()) continue;
      if (const auto* err = c.as_object().if_contains("error"); err && err->is_object()) {
        return text(err->as_object(), "type") + ": " + text(err->as_object(), "detail");
      }
    }
  }
  return "no error given";
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> ClientTlsContext(const std::string& caRootPath) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // With these versions switched off, TLS 1.2 is the lowest the client accepts.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);  // without system roots only the extra ones can verify
  if (!caRootPath.empty()) {
    // Adds to the system roots loaded above and does not replace them. It also overwrites ec, so
    // only a failure to load this file is reported.
    tls->load_verify_file(caRootPath, ec);
    if (ec) return base::Error("open " + caRootPath + ": " + ec.message(), ec);
  }
  // Checks the chain only; request() adds the host name check for each connection.
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

Client::Client(asio::any_io_executor ex, ClientConfig config, Pkey accountKey, std::shared_ptr<ssl::context> tls)
    : ex_(std::move(ex)), config_(std::move(config)), accountKey_(std::move(accountKey)), tls_(std::move(tls)) {
  // A constructor has no result to return, so an unusable key leaves the thumbprint empty and
  // Obtain() reports it.
  if (auto t = JwkThumbprint(accountKey_.get())) thumbprint_ = *t;
}

// Opens a connection for this one request and returns the HTTP answer whatever its status; callers
// judge the status. An error means that the URL, the connection or the exchange itself failed.
asio::awaitable<base::Result<Client::Reply>> Client::request(Method method, const std::string& url, std::string body,
                                                             const char* accept) {
  const bool post = method == Method::kPost;
  const bool head = method == Method::kHead;
  auto u = parseUrl(url);
  if (!u) co_return u.error();
  const auto fail = [&](const char* step, boost::system::error_code ec) {
    return base::Error((post ? "POST " : head ? "HEAD " : "GET ") + url + ": " + step + ": " + ec.message(), ec);
  };
  tcp::resolver resolver(ex_);
  auto [rec, endpoints] = co_await resolver.async_resolve(u->host, u->port, async::use_tuple);
  if (rec) co_return fail("lookup", rec);

  beast::ssl_stream<beast::tcp_stream> stream(ex_, *tls_);
  // Set once and not renewed, so connecting, the TLS handshake, writing and reading share this one
  // time allowance.
  beast::get_lowest_layer(stream).expires_after(config_.requestTimeout);
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, async::use_tuple);
  if (cec) co_return fail("connect", cec);
  boost::system::error_code ipec;
  (void)asio::ip::make_address(u->host, ipec);
  // ipec is set when the host is not an IP address. Server names in TLS are for host names only,
  // so an address is left out.
  if (ipec && !SSL_set_tlsext_host_name(stream.native_handle(), u->host.c_str())) {
    co_return base::Error(url + ": cannot set the TLS server name");
  }
  // Has to be set before the handshake; without it a certificate with a valid chain for any other
  // host would be accepted.
  stream.set_verify_callback(ssl::host_name_verification(u->host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, async::use_tuple);
  if (hec) co_return fail("tls", hec);

  bhttp::request<bhttp::string_body> req(post ? bhttp::verb::post : (head ? bhttp::verb::head : bhttp::verb::get),
                                         u->target, 11);
  req.set(bhttp::field::host, u->authority);
  req.set(bhttp::field::user_agent, "sshtunnel-acme/" SSHTUNNEL_VERSION);
  if (post) req.set(bhttp::field::content_type, "application/jose+json");
  if (accept) req.set(bhttp::field::accept, accept);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment above.
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(stream, req, async::use_tuple);
  if (wec) co_return fail("write", wec);

  beast::flat_buffer buffer(kMaxReplyBody + kMaxReplyHeader);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxReplyHeader);
  parser.body_limit(kMaxReplyBody);
  // The answer to a HEAD may announce a length but carries no body; without this the parser would
  // wait for bytes that do not come.
  if (head) parser.skip(true);
  auto [rdec, rn] = co_await bhttp::async_read(stream, buffer, parser, async::use_tuple);
  if (rdec) co_return fail("read", rdec);
  beast::get_lowest_layer(stream).close();

  const auto& res = parser.get();
  Reply reply;
  reply.status = res.result_int();
  reply.contentType = std::string(res[bhttp::field::content_type]);
  reply.location = std::string(res[bhttp::field::location]);
  reply.retryAfter = std::string(res[bhttp::field::retry_after]);
  // Taken from any answer, refusals included, which often saves the next post() a trip for a
  // nonce. An answer without one leaves nonce_ as it was.
  if (auto nonce = res["Replay-Nonce"]; !nonce.empty()) nonce_ = std::string(nonce);
  reply.body = std::move(parser.release().body());
  co_return reply;
}

asio::awaitable<base::Result<void>> Client::ensureDirectory() {
  // newOrderUrl_ doubles as the mark that the directory has been loaded and checked.
  if (!newOrderUrl_.empty()) co_return base::Result<void>();
  auto reply = co_await request(Method::kGet, config_.directoryUrl, std::string(), "application/json");
  if (!reply) co_return base::Error::wrap("ACME directory", reply.error());
  if (reply->status != 200) {
    co_return base::Error("ACME directory " + config_.directoryUrl + ": HTTP " + std::to_string(reply->status));
  }
  auto dir = parseObject(reply->body);
  if (!dir) co_return base::Error("ACME directory " + config_.directoryUrl + ": malformed answer (not a JSON object)");
  newNonceUrl_ = text(*dir, "newNonce");
  newAccountUrl_ = text(*dir, "newAccount");
  newOrderUrl_ = text(*dir, "newOrder");
  const std::pair<const char*, const std::string*> resources[] = {
      {"newNonce", &newNonceUrl_}, {"newAccount", &newAccountUrl_}, {"newOrder", &newOrderUrl_}};
  for (const auto& [key, url] : resources) {
    // A key missing from the directory was read as an empty string, which does not parse as a URL,
    // so absent and malformed entries are both caught here.
    if (!parseUrl(*url)) {
      // Takes back the mark tested at the top; otherwise the next call would treat the rejected
      // directory as loaded.
      newOrderUrl_.clear();
      co_return base::Error("ACME directory " + config_.directoryUrl + ": malformed answer (no https URL for " +
                            std::string(key) + ")");
    }
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> Client::ensureNonce() {
  if (!nonce_.empty()) co_return base::Result<void>();
  auto reply = co_await request(Method::kHead, newNonceUrl_, std::string(), nullptr);
  if (!reply) co_return base::Error::wrap("ACME new nonce", reply.error());
  // request() stores the nonce as a side effect, so the member is tested here and not the reply.
  if (nonce_.empty()) co_return base::Error("ACME new nonce: none given (HTTP " + std::to_string(reply->status) + ")");
  co_return base::Result<void>();
}

asio::awaitable<base::Result<Client::Reply>> Client::post(const std::string& url, std::optional<std::string> payload,
                                                          const char* accept) {
  for (int attempt = 0;; ++attempt) {
    auto nonce = co_await ensureNonce();
    if (!nonce) co_return nonce.error();
    json::object header;
    header["alg"] = "ES256";
    // ACME wants exactly one of the two: the public key itself until the account URL is known, and
    // that URL from then on.
    if (kid_.empty()) {
      auto jwk = EcJwk(accountKey_.get());
      if (!jwk) co_return jwk.error();
      header["jwk"] = json::parse(*jwk);
    } else {
      header["kid"] = kid_;
    }
    header["nonce"] = nonce_;
    header["url"] = url;
    // Must be cleared before the request goes out, because request() stores the next nonce from
    // the reply and clearing afterwards would lose it.
    nonce_.clear();  // a nonce is good for one request
    // No payload makes the signed empty body that ACME uses for reading a resource. It differs
    // from "{}", an empty object, which answers a challenge.
    auto jws = SignJws(accountKey_.get(), json::serialize(header), payload ? *payload : std::string());
    if (!jws) co_return jws.error();
    auto reply = co_await request(Method::kPost, url, std::move(*jws), accept);
    if (!reply) co_return reply.error();
    if (reply->status < 400) co_return reply;
    const Problem problem = problemOf(*reply);
    // The nonce is part of the signed header, so a retry builds and signs everything again. If the
    // refusal brought a new nonce, the next round uses that one.
    if (problem.type == kProblemBadNonce && attempt < kBadNonceRetries) {
      logging::debug("ACME nonce refused, retrying", {{"url", url}});
      continue;
    }
    logging::warn("ACME request refused",
                  {{"url", url}, {"status", reply->status}, {"type", problem.type}, {"detail", problem.detail}});
    co_return base::Error(problem.type + ": " + problem.detail);
  }
}

asio::awaitable<base::Result<void>> Client::ensureAccount() {
  if (!kid_.empty()) co_return base::Result<void>();
  json::object account;
  account["termsOfServiceAgreed"] = true;
  if (!config_.email.empty()) account["contact"] = json::array{json::value("mailto:" + config_.email)};
  auto reply = co_await post(newAccountUrl_, json::serialize(account));
  if (!reply) co_return base::Error::wrap("ACME account", reply.error());
  // The account's URL comes in the Location header, not in the body, and post() cannot sign by
  // account without it.
  if (reply->location.empty()) co_return base::Error("ACME account: no account URL given");
  kid_ = reply->location;
  // 201 means that the account was created now; for a key it already knows, the CA answers 200
  // with the existing account.
  logging::debug("ACME account", {{"url", kid_}, {"created", reply->status == 201}});
  co_return base::Result<void>();
}

asio::awaitable<base::Result<Client::Reply>> Client::pollStatus(const std::string& url,
                                                                std::vector<std::string> waiting,
                                                                std::chrono::steady_clock::time_point limit) {
  asio::steady_timer timer(ex_);
  for (;;) {
    auto reply = co_await post(url, std::nullopt);
    if (!reply) co_return reply;
    auto o = parseObject(reply->body);
    if (!o) co_return base::Error(url + ": not a JSON object");
    const std::string status = text(*o, "status");
    // Any status outside the waiting list ends the polling, including "invalid" or a missing one;
    // the caller decides whether it is a success.
    if (std::find(waiting.begin(), waiting.end(), status) == waiting.end()) co_return reply;
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) co_return base::Error(url + ": still " + status + " after the time allowed");
    // The pause is cut at the limit, which leaves room for a last poll there. With 3 s left and a
    // Retry-After of 5, it sleeps 3 s, asks once more and then gives up.
    timer.expires_at(std::min(limit, now + retryAfter(reply->retryAfter)));
    auto [ec] = co_await timer.async_wait(async::use_tuple);
    if (ec) co_return base::Error::from_code(ec);
  }
}

asio::awaitable<base::Result<std::string>> Client::ObtainDns01(std::vector<std::string> names, EVP_PKEY* certKey,
                                                               Dns01Board board) {
  // Fits a board that knows only TXT values to the general interface. The value is the base64url
  // SHA-256 digest of the key authorization; remove computes it again and gets the same text, so
  // nothing has to be remembered between the two. Both functions hold their own copy of the board.
  ChallengeBoard general{
      .types = {"dns-01"},
      .add = [board](const Challenge& c) { return board.add(Base64Url(Sha256(c.keyAuthorization))); },
      .remove = [board](const Challenge& c) { board.remove(Base64Url(Sha256(c.keyAuthorization))); }};
  co_return co_await Obtain(std::move(names), certKey, std::move(general));
}

// certKey is borrowed and is used only after the authorizations are done, so it has to stay valid
// until the coroutine finishes. The result is the body of the certificate download.
asio::awaitable<base::Result<std::string>> Client::Obtain(std::vector<std::string> names, EVP_PKEY* certKey,
                                                          ChallengeBoard board) {
  if (thumbprint_.empty()) co_return base::Error("ACME: unusable account key");
  auto dir = co_await ensureDirectory();
  if (!dir) co_return dir.error();
  auto account = co_await ensureAccount();
  if (!account) co_return account.error();
  // One deadline for all polling below, not one per name: time spent on the first authorization is
  // missing for the others and for the order.
  const auto limit = std::chrono::steady_clock::now() + config_.pollLimit;

  json::array identifiers;
  for (const auto& n : names) {
    json::object id;
    id["type"] = "dns";
    id["value"] = n;
    identifiers.push_back(std::move(id));
  }
  json::object newOrder;
  newOrder["identifiers"] = std::move(identifiers);
  auto created = co_await post(newOrderUrl_, json::serialize(newOrder));
  if (!created) co_return base::Error::wrap("ACME new order", created.error());
  auto order = parseObject(created->body);
  // The order's own URL is given only in the Location header; it is what gets polled after
  // finalize.
  const std::string orderUrl = created->location;
  if (!order || orderUrl.empty()) co_return base::Error("ACME new order: malformed answer");
  const std::string finalizeUrl = text(*order, "finalize");
  const auto* authzList = order->if_contains("authorizations");
  if (finalizeUrl.empty() || !authzList || !authzList->is_array()) co_return base::Error("ACME new order: malformed answer");

  // Publish every answer first, then answer the challenges: the wildcard and the apex share one TXT name,
  // and the CA may look at it as soon as either is answered.
  Published published{board, {}};
  struct Pending {
    std::string authzUrl;
    std::string challengeUrl;
    std::string name;
  };
  std::vector<Pending> pending;
  for (const auto& entry : authzList->as_array()) {
    if (!entry.is_string()) continue;
    const std::string authzUrl(entry.as_string());
    auto got = co_await post(authzUrl, std::nullopt);
    if (!got) co_return base::Error::wrap("ACME authorization", got.error());
    auto authz = parseObject(got->body);
    if (!authz) co_return base::Error("ACME authorization " + authzUrl + ": malformed answer");
    std::string name;
    if (const auto* id = authz->if_contains("identifier"); id && id->is_object()) name = text(id->as_object(), "value");
    // The CA names a wildcard by its base domain plus this flag, so "example.com" with the flag
    // set becomes "*.example.com" again for the board and the messages.
    if (authz->if_contains("wildcard") && authz->at("wildcard").is_bool() && authz->at("wildcard").as_bool()) {
      name = "*." + name;
    }
    const std::string status = text(*authz, "status");
    // Already proved, for example by an earlier order, so there is nothing to publish or answer.
    // If this holds for every name, the loops below are empty and the order goes straight to
    // finalize.
    if (status == "valid") continue;
    if (status != "pending") co_return base::Error("ACME authorization for " + name + " is " + status);
    // Of the challenges offered, the first type the board answers, in the board's order of preference.
    std::string token, challengeUrl, type;
    // Starts one past the last type, which is also the position found for a type the board does
    // not know, so one comparison skips both unknown and less preferred types. With {"http-01",
    // "dns-01"}, an offered dns-01 lowers the rank from 2 to 1, and a later http-01 replaces it
    // with 0.
    std::size_t rank = board.types.size();
    if (const auto* list = authz->if_contains("challenges"); list && list->is_array()) {
      for (const auto& c : list->as_array()) {
        if (!c.is_object()) continue;
        const auto at = std::find(board.types.begin(), board.types.end(), text(c.as_object(), "type"));
        const auto r = static_cast<std::size_t>(at - board.types.begin());
        if (r >= rank || text(c.as_object(), "status") == "invalid") continue;
        rank = r;
        type = *at;
        token = text(c.as_object(), "token");
        challengeUrl = text(c.as_object(), "url");
      }
    }
    if (type.empty()) co_return base::Error("ACME authorization for " + name + ": no challenge of an enabled type offered");
    // A token is base64url text (RFC 8555, 8.1); it becomes part of a URL path and a digest input.
    if (token.empty() || challengeUrl.empty() || !Base64UrlDecode(token)) {
      co_return base::Error("ACME authorization for " + name + ": malformed " + type + " challenge");
    }
    Challenge challenge{type, name, token, KeyAuthorization(token, thumbprint_)};
    // When the board refuses, returning here also withdraws the answers published for earlier
    // names.
    if (!board.add(challenge)) co_return base::Error("ACME authorization for " + name + ": too many challenges pending");
    // Recorded only once the board has accepted it, so that the clean-up removes just what this
    // order added.
    published.answers.push_back(std::move(challenge));
    pending.push_back({authzUrl, challengeUrl, name});
  }
  for (const auto& p : pending) {
    // The empty object tells the CA that the answer is in place and that it may start checking.
    auto answered = co_await post(p.challengeUrl, std::string("{}"));
    if (!answered) co_return base::Error::wrap("ACME challenge for " + p.name, answered.error());
  }
  // Named first: GCC 12 cannot build an initializer list of literals inside a co_await expression.
  const std::vector<std::string> authzWaiting{"pending"};
  // The poll that uses this list runs after finalize, so an order still shown in an earlier state
  // is waited for and not taken as failed.
  const std::vector<std::string> orderWaiting{"pending", "ready", "processing"};
  for (const auto& p : pending) {
    auto done = co_await pollStatus(p.authzUrl, authzWaiting, limit);
    if (!done) co_return base::Error::wrap("ACME authorization for " + p.name, done.error());
    auto authz = parseObject(done->body);
    const std::string status = authz ? text(*authz, "status") : std::string();
    // One name that is not valid ends the whole order, since the certificate has to cover them
    // all.
    if (status != "valid") {
      const std::string why = authz ? challengeError(*authz) : std::string("malformed answer");
      co_return base::Error("ACME authorization for " + p.name + " is " + status + ": " + why);
    }
  }

  // Built from the same names as the order, because the CA refuses a request whose names differ
  // from the order's identifiers.
  auto csr = CertificateRequestDer(certKey, names);
  if (!csr) co_return csr.error();
  json::object finalize;
  // ACME takes the request as base64url of its DER bytes, without PEM armour.
  finalize["csr"] = Base64Url(*csr);
  auto finalized = co_await post(finalizeUrl, json::serialize(finalize));
  if (!finalized) co_return base::Error::wrap("ACME finalize", finalized.error());
  // The reply to finalize is checked only for errors; issuing may take time, so the result is read
  // from the order itself.
  auto issued = co_await pollStatus(orderUrl, orderWaiting, limit);
  if (!issued) co_return base::Error::wrap("ACME order", issued.error());
  auto done = parseObject(issued->body);
  const std::string status = done ? text(*done, "status") : std::string();
  const std::string certUrl = done ? text(*done, "certificate") : std::string();
  if (status != "valid" || certUrl.empty()) co_return base::Error("ACME order is " + status + " after finalize");
  // Reading the certificate is a signed request too. The Accept value asks for the PEM form with
  // the issuer certificates included.
  auto chain = co_await post(certUrl, std::nullopt, "application/pem-certificate-chain");
  if (!chain) co_return base::Error::wrap("ACME certificate download", chain.error());
  co_return std::move(chain->body);
}

}  // namespace sshtunnel::acme
