/*
 * Asks a certificate's own CA whether the certificate was revoked, over plain HTTP, by OCSP first
 * and then by CRL. Check collects the URLs named in the certificate and tries them in order until
 * one gives a good or revoked answer; everything else becomes an "unknown" whose detail joins the
 * reasons. Each reply is verified against the issuer before its content counts, which is why plain
 * HTTP is enough. Verified CRLs and recently failed URLs are remembered between calls in maps used
 * without a lock, so calls on one checker must not run in parallel threads.
 */
#include "sshtunnel/acme/revocation.h"

#include "async/task.h"
#include "log/logger.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace sshtunnel::acme {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using SysTime = std::chrono::system_clock::time_point;

// 16384 bytes, used both as the parser's header limit and as extra room in the read buffer on top
// of the body limit.
constexpr std::size_t kMaxHeader = 16 << 10;
// Clocks differ: an answer dated a little ahead of ours is still taken.
constexpr auto kClockSkew = std::chrono::minutes(5);
// An OCSP answer without nextUpdate is taken while it is younger than this.
constexpr auto kOcspMaxAge = std::chrono::hours(24 * 7);

// The release function is a template argument, so the deleter holds no state and the pointer types
// below stay the size of a raw pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using OcspResponse = std::unique_ptr<OCSP_RESPONSE, Free<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using OcspBasic = std::unique_ptr<OCSP_BASICRESP, Free<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using OcspCertId = std::unique_ptr<OCSP_CERTID, Free<OCSP_CERTID, OCSP_CERTID_free>>;
using OcspRequest = std::unique_ptr<OCSP_REQUEST, Free<OCSP_REQUEST, OCSP_REQUEST_free>>;
using Store = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

void freeCertStack(STACK_OF(X509) * s) { sk_X509_free(s); }  // the certificates are borrowed
using CertStack = std::unique_ptr<STACK_OF(X509), Free<STACK_OF(X509), freeCertStack>>;

// Takes the earliest queued OpenSSL error and drops the rest, so that a later failure on this
// thread does not report a leftover from this one. With an empty queue the text comes back
// unchanged.
std::string sslReason(std::string what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + " (" + text + ")";
}

// A missing or unreadable time gives the epoch, which callers compare with SysTime{} to mean "no
// date".
SysTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // ASN.1 times are UTC, hence timegm; mktime would shift the result by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A negative code stands for an entry that carries no reason, both from lookUp and from
// OcspStatus.
std::string reasonText(long code) { return code < 0 ? "unspecified" : OCSP_crl_reason_str(code); }

// nextUpdate keeps its default here; the good answers set it afterwards.
RevocationAnswer answer(X509* leaf, Revocation status, std::string detail) {
  return RevocationAnswer{.status = status, .serial = SerialHex(leaf), .detail = std::move(detail)};
}

// Whether the search may stop: any other status sends Check on to the next URL, and viaCrl keeps
// no CRL that gave one.
bool decisive(const RevocationAnswer& a) { return a.status == Revocation::kGood || a.status == Revocation::kRevoked; }

// The dates of an answer: thisUpdate not ahead of `now`, nextUpdate (required when `needNext`) not passed.
std::string staleness(const ASN1_TIME* thisUpdate, const ASN1_TIME* nextUpdate, bool needNext, SysTime now) {
  // An empty result means the dates are acceptable; otherwise it is the reason for the "unknown"
  // answer.
  const SysTime from = asn1Time(thisUpdate);
  if (from == SysTime{}) return "no thisUpdate";
  // With our clock at 12:00, a thisUpdate of 12:04 passes and one of 12:06 is refused.
  if (from > now + kClockSkew) return "dated in the future";
  if (!nextUpdate) {
    if (needNext) return "no nextUpdate";
    // Without nextUpdate the age decides: an answer made 6 days ago is taken, one made 8 days ago
    // is stale.
    return from + kOcspMaxAge < now ? "stale (thisUpdate too old)" : "";
  }
  const SysTime until = asn1Time(nextUpdate);
  if (until == SysTime{}) return "unreadable nextUpdate";
  // No clock skew is granted at this end: an answer whose nextUpdate equals `now` is already
  // stale.
  return until <= now ? "stale (nextUpdate passed)" : "";
}

// The revocation entry of `leaf` in a CRL already checked.
RevocationAnswer lookUp(X509_CRL* crl, X509* leaf) {
  // Will point into the CRL, which keeps ownership, so it is not freed here.
  X509_REVOKED* entry = nullptr;
  // 2 is an entry that takes a certificate off hold ("removeFromCRL"): not revoked.
  if (X509_CRL_get0_by_serial(crl, &entry, X509_get0_serialNumber(leaf)) != 1 || !entry) {
    // Absence from the list counts as good only because CrlStatus has ruled out delta, partial and
    // expired CRLs before any CRL reaches this function.
    auto a = answer(leaf, Revocation::kGood, "");
    a.nextUpdate = asn1Time(X509_CRL_get0_nextUpdate(crl));
    return a;
  }
  // Unlike the entry, the decoded extension is a copy of our own and must be freed. It is null
  // when the entry gives no reason, which leads to -1 and "unspecified".
  auto* reason = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
  const long code = reason ? ASN1_ENUMERATED_get(reason) : -1;
  ASN1_ENUMERATED_free(reason);
  return answer(leaf, Revocation::kRevoked, reasonText(code));
}

bool hasUri(const GENERAL_NAMES* names, std::string_view url) {
  // OpenSSL reports -1 elements for a null stack, so a missing name list simply finds nothing.
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = n->d.uniformResourceIdentifier;
    // Compared byte for byte using the stored length: a different letter case or a trailing slash
    // makes it another URL.
    if (std::string_view(reinterpret_cast<const char*>(uri->data), static_cast<std::size_t>(uri->length)) == url) {
      return true;
    }
  }
  return false;
}

// Accepts plain http with a host and without user information. An https URL is refused, since
// checking its server's certificate could itself need a revocation check.
bool isHttp(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::http && !parsed->host_address().empty() &&
         !parsed->has_userinfo();
}

// Takes a reference of its own, so the certificate outlives the caller's pointer while it is kept
// beside a CRL.
Cert upRef(X509* cert) {
  X509_up_ref(cert);
  return Cert(cert);
}

}  // namespace

// Upper-case hexadecimal in whole bytes: serial 255 gives "FF" and serial 10 gives "0A". A failed
// conversion gives an empty string.
std::string SerialHex(X509* leaf) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
  if (!bn) return {};
  char* hex = BN_bn2hex(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Returns the URLs in certificate order, which is the order Check tries them in. A certificate
// without the extension gives an empty list, because OpenSSL's stack calls accept null.
std::vector<std::string> CrlUrls(X509* leaf) {
  std::vector<std::string> urls;
  auto* points =
      static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(leaf, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    // A CRL issued by someone else (an indirect CRL) is not one this checker can verify.
    if (!dp->distpoint || dp->distpoint->type != 0 || dp->CRLissuer) continue;
    // Type 0 is a full name, the one form that can hold URLs; the other is a name relative to the
    // issuer.
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
      if (n->type != GEN_URI) continue;
      std::string url(reinterpret_cast<const char*>(n->d.uniformResourceIdentifier->data),
                      static_cast<std::size_t>(n->d.uniformResourceIdentifier->length));
      if (isHttp(url)) urls.push_back(std::move(url));
    }
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return urls;
}

// The strings are copied out because the stack OpenSSL returns is freed before the function ends.
std::vector<std::string> OcspUrls(X509* leaf) {
  std::vector<std::string> urls;
  STACK_OF(OPENSSL_STRING)* found = X509_get1_ocsp(leaf);
  for (int i = 0; i < sk_OPENSSL_STRING_num(found); ++i) {
    std::string url = sk_OPENSSL_STRING_value(found, i);
    if (isHttp(url)) urls.push_back(std::move(url));
  }
  X509_email_free(found);
  return urls;
}

// Accepts PEM or DER, told apart by the first bytes. The caller owns the result, which is parsed
// but not yet verified: that is CrlStatus's work.
base::Result<Crl> ParseCrl(std::string_view bytes) {
  constexpr std::string_view kPem = "-----BEGIN X509 CRL-----";
  X509_CRL* crl = nullptr;
  if (bytes.substr(0, kPem.size()) == kPem) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio) crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
  } else {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
    // d2i moves `p` past what it read, so a DER body with bytes left over after the CRL is
    // refused.
    if (crl && p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
      X509_CRL_free(crl);
      crl = nullptr;
    }
  }
  if (!crl) return base::Error(sslReason("not a CRL"));
  return Crl(crl);
}

// Accepts the CRL step by step, and the serial is looked up only after every step passed. Any
// doubt gives "unknown" rather than "good", so that Check goes on to another source.
RevocationAnswer CrlStatus(X509_CRL* crl, X509* leaf, X509* issuer, std::string_view url, SysTime now) {
  const auto unknown = [&](std::string why) {
    // Clears what the failed OpenSSL call queued, or a later sslReason would report it for an
    // unrelated failure.
    ERR_clear_error();
    return answer(leaf, Revocation::kUnknown, "CRL " + std::string(url) + ": " + why);
  };
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) {
    return unknown("issued by another CA");
  }
  // An issuer without the key usage extension passes, since OpenSSL then reports all bits set.
  if ((X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0) return unknown("the issuer may not sign CRLs");
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (!key || X509_CRL_verify(crl, key) != 1) return unknown("bad signature");
  if (auto stale = staleness(X509_CRL_get0_lastUpdate(crl), X509_CRL_get0_nextUpdate(crl), true, now);
      !stale.empty()) {
    return unknown(stale);
  }
  // A delta CRL lists changes only, and a partitioned one only some certificates: the serial's absence
  // from either proves nothing.
  int crit = -1;
  // `crit` stays -1 only when the extension is absent. A null result with another value means it
  // is present but unreadable or repeated, which is treated as a delta CRL too.
  if (void* delta = X509_CRL_get_ext_d2i(crl, NID_delta_crl, &crit, nullptr); delta || crit != -1) {
    ASN1_INTEGER_free(static_cast<ASN1_INTEGER*>(delta));
    return unknown("a delta CRL");
  }
  crit = -1;
  auto* idp =
      static_cast<ISSUING_DIST_POINT*>(X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &crit, nullptr));
  if (!idp && crit != -1) return unknown("unreadable issuingDistributionPoint");
  if (idp) {
    // A CRL limited to end-entity certificates is not counted as partial, because it still covers
    // a leaf.
    const bool partial = idp->onlyCA > 0 || idp->onlyattr > 0 || idp->onlysomereasons || idp->indirectCRL > 0;
    // A CA that splits its CRL names the part in each; one served for another part must not pass for ours.
    const bool ours = !idp->distpoint || idp->distpoint->type != 0 || hasUri(idp->distpoint->name.fullname, url);
    // Both flags are worked out before this point because `ours` reads names that belong to `idp`.
    ISSUING_DIST_POINT_free(idp);
    if (partial) return unknown("a partial CRL");
    if (!ours) return unknown("the CRL of another distribution point");
  }
  return lookUp(crl, leaf);
}

// Builds the DER body to POST. It carries no nonce, so the freshness of the reply rests on its
// dates, which OcspStatus checks.
base::Result<std::string> OcspRequestDer(X509* leaf, X509* issuer) {
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf, issuer);
  if (!id) return base::Error(sslReason("OCSP certificate id"));
  OcspRequest request(OCSP_REQUEST_new());
  // On success the request takes over `id`; on failure it is still ours and must be freed, which
  // is why it is a raw pointer.
  if (!request || !OCSP_request_add0_id(request.get(), id)) {
    OCSP_CERTID_free(id);
    return base::Error(sslReason("OCSP request"));
  }
  // With a null pointer i2d allocates the buffer itself, so it must be released with OPENSSL_free
  // once copied.
  unsigned char* der = nullptr;
  const int n = i2d_OCSP_REQUEST(request.get(), &der);
  if (n <= 0) return base::Error(sslReason("OCSP request"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The order matters: the signature is verified before the status and dates are read, and the dates
// are checked before the status is believed.
RevocationAnswer OcspStatus(std::string_view responseDer, X509* leaf, X509* issuer, SysTime now) {
  const auto unknown = [&](std::string why) {
    ERR_clear_error();
    return answer(leaf, Revocation::kUnknown, "OCSP: " + why);
  };
  auto p = reinterpret_cast<const unsigned char*>(responseDer.data());
  OcspResponse response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(responseDer.size())));
  if (!response) return unknown("malformed response");
  if (const int rs = OCSP_response_status(response.get()); rs != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return unknown(std::string("the responder answers ") + OCSP_response_status_str(rs));
  }
  OcspBasic basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return unknown("not a basic response");
  // Signed by the issuer itself or by a responder certificate the issuer gave the OCSP-signing purpose
  // (OpenSSL checks the delegation); the issuer is the one trust anchor.
  CertStack untrusted(sk_X509_new_null());
  Store trusted(X509_STORE_new());
  if (!untrusted || !trusted || !sk_X509_push(untrusted.get(), issuer) ||
      X509_STORE_add_cert(trusted.get(), issuer) != 1) {
    return unknown("out of memory");
  }
  // The issuer is often an intermediate certificate. Without this flag OpenSSL would insist on a
  // chain up to a self-signed root, which the store does not hold.
  X509_STORE_set_flags(trusted.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The result can be negative on an error as well as 0 on a failed verification, so testing for 0
  // alone would let errors through.
  if (OCSP_basic_verify(basic.get(), untrusted.get(), trusted.get(), 0) <= 0) {
    return unknown(sslReason("bad signature"));
  }
  // Must use the same hash as OcspRequestDer: a different algorithm in the id would match no entry
  // in the response.
  OcspCertId id(OCSP_cert_to_id(EVP_sha1(), leaf, issuer));
  int status = V_OCSP_CERTSTATUS_UNKNOWN;
  int reason = -1;
  // These three will point into `basic` and are not freed; they are valid only as long as it is.
  ASN1_GENERALIZEDTIME* revokedAt = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  if (!id ||
      OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt, &thisUpdate, &nextUpdate) != 1) {
    return unknown("no answer for this certificate");
  }
  if (auto stale = staleness(thisUpdate, nextUpdate, false, now); !stale.empty()) return unknown(stale);
  switch (status) {
    case V_OCSP_CERTSTATUS_GOOD: {
      auto a = answer(leaf, Revocation::kGood, "");
      // Without nextUpdate this is the epoch, so a caller must not read it as a real due time.
      a.nextUpdate = asn1Time(nextUpdate);
      return a;
    }
    case V_OCSP_CERTSTATUS_REVOKED:
      return answer(leaf, Revocation::kRevoked, reasonText(reason));
    default:
      return unknown("the responder does not know the certificate");
  }
}

RevocationChecker::RevocationChecker(asio::any_io_executor ex, Options options)
    : ex_(std::move(ex)), options_(options) {}

// Marks a URL as not to be asked again for failedUrlPause. Expired marks are swept first; if the
// map is still full, the URL goes unmarked and the next check asks it again.
void RevocationChecker::failed(const std::string& url, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(failedUrls_, [&](const auto& kv) { return kv.second.until <= now; });
  if (failedUrls_.size() < options_.keptCrls) failedUrls_[url] = FailedUrl{error, now + options_.failedUrlPause};
}

// Wraps exchange with the pause after failures. A paused URL returns its earlier error at once,
// without touching the network, so several certificates sharing a dead server do not each wait for
// its timeout.
asio::awaitable<base::Result<std::string>> RevocationChecker::fetch(const std::string& url,
                                                                    const std::string& ocspRequest, std::size_t limit) {
  if (auto paused = failedUrls_.find(url);
      paused != failedUrls_.end() && paused->second.until > std::chrono::steady_clock::now()) {
    co_return base::Error(paused->second.error + " (not asked again yet)");
  }
  auto got = co_await exchange(url, ocspRequest, limit);
  if (!got) failed(url, got.error().message());
  co_return got;
}

asio::awaitable<base::Result<std::string>> RevocationChecker::exchange(const std::string& url,
                                                                       const std::string& ocspRequest,
                                                                       std::size_t limit) {
  // The request body selects the method: an OCSP request is POSTed, while an empty one means a GET
  // for a CRL.
  const bool post = !ocspRequest.empty();
  const auto fail = [&](const char* step, boost::system::error_code ec) {
    return base::Error(std::string(post ? "POST " : "GET ") + url + ": " + step + ": " + ec.message(), ec);
  };
  // The parsed view points into `url`, and both arguments are references, so the caller's strings
  // must live until this coroutine ends.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !isHttp(url)) co_return base::Error("not an http URL: " + logging::quote(url));
  const std::string host = parsed->host_address();
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string target(parsed->encoded_target());
  if (target.empty() || target[0] != '/') target.insert(0, "/");

  // The lookup gets the same deadline: a resolver that never answers must not hold up every later check.
  // (The timer's handler may run after this frame is gone, hence the weak reference.)
  auto resolver = std::make_shared<tcp::resolver>(ex_);
  asio::steady_timer lookupDeadline(ex_, options_.timeout);
  lookupDeadline.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](boost::system::error_code ec) {
    if (auto r = weak.lock(); r && !ec) r->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(host, port, async::use_tuple);
  lookupDeadline.cancel();
  if (rec) co_return fail("lookup", rec);
  beast::tcp_stream stream(ex_);
  // Set once and not renewed between steps, so a server that trickles bytes cannot stretch it.
  // With the lookup's own deadline, one exchange can take about twice options_.timeout.
  stream.expires_after(options_.timeout);  // one deadline for the whole exchange
  auto [cec, ep] = co_await stream.async_connect(endpoints, async::use_tuple);
  if (cec) co_return fail("connect", cec);

  bhttp::request<bhttp::string_body> req(post ? bhttp::verb::post : bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, std::string_view(parsed->encoded_authority()));
  req.set(bhttp::field::user_agent, "sshtunnel-acme/" SSHTUNNEL_VERSION);
  req.set(bhttp::field::connection, "close");
  if (post) {
    req.set(bhttp::field::content_type, "application/ocsp-request");
    req.set(bhttp::field::accept, "application/ocsp-response");
    req.body() = ocspRequest;
  }
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(stream, req, async::use_tuple);
  if (wec) co_return fail("write", wec);

  // Bounds memory together with the parser limits below: a larger reply ends in a read error
  // instead of growing the buffer.
  beast::flat_buffer buffer(limit + kMaxHeader);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeader);
  parser.body_limit(limit);
  auto [rdec, rn] = co_await bhttp::async_read(stream, buffer, parser, async::use_tuple);
  if (rdec) co_return fail("read", rdec);
  // The whole reply has been read by now, so a failed shutdown changes nothing.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Redirects are not followed: a 301 is an error like any other status than 200.
  if (parser.get().result_int() != 200) {
    co_return base::Error(std::string(post ? "POST " : "GET ") + url + ": HTTP " +
                          std::to_string(parser.get().result_int()));
  }
  co_return std::move(parser.release().body());
}

// Answers from the kept CRL while its nextUpdate lies ahead, and otherwise downloads a new one.
// Only a CRL that gave a good or revoked answer is kept.
asio::awaitable<RevocationAnswer> RevocationChecker::viaCrl(const std::string& url, X509* leaf, X509* issuer) {
  const auto now = std::chrono::system_clock::now();
  if (auto kept = crls_.find(url); kept != crls_.end()) {
    if (kept->second.nextUpdate > now) {
      KeptCrl& k = kept->second;
      // The signature was already verified with this same issuer, so only the serial is looked up.
      // Another issuer goes through the full CrlStatus below.
      if (k.verifiedBy && X509_cmp(k.verifiedBy.get(), issuer) == 0) co_return lookUp(k.crl.get(), leaf);
      auto a = CrlStatus(k.crl.get(), leaf, issuer, url, now);
      if (decisive(a)) k.verifiedBy = upRef(issuer);
      co_return a;
    }
    crls_.erase(kept);
  }
  // (The empty body is named first: GCC 12 may destroy a temporary built inside a co_await twice.)
  const std::string noBody;
  auto fetching = fetch(url, noBody, options_.maxCrl);
  auto body = co_await std::move(fetching);
  if (!body) co_return answer(leaf, Revocation::kUnknown, "CRL " + body.error().message());
  auto crl = ParseCrl(*body);
  if (!crl) {
    const std::string why = "CRL " + url + ": " + crl.error().message();
    // fetch marks only transport and HTTP failures, so a body that arrives but is unusable has to
    // be marked here, or it would be downloaded again for each certificate.
    failed(url, why);
    co_return answer(leaf, Revocation::kUnknown, why);
  }
  // Reads the clock again because the download may have taken a while since `now`.
  auto a = CrlStatus(crl->get(), leaf, issuer, url, std::chrono::system_clock::now());
  if (!decisive(a)) {
    failed(url, a.detail);
    co_return a;
  }
  std::erase_if(crls_, [&](const auto& kv) { return kv.second.nextUpdate <= now; });
  // Makes room for one more by dropping the CRL that expires soonest. With keptCrls at 2 and CRLs
  // due at 10:00 and 12:00, the 10:00 one goes.
  while (!crls_.empty() && crls_.size() >= options_.keptCrls) {
    auto first = std::min_element(crls_.begin(), crls_.end(), [](const auto& x, const auto& y) {
      return x.second.nextUpdate < y.second.nextUpdate;
    });
    crls_.erase(first);
  }
  // Read before release() below, which leaves `crl` empty.
  const auto nextUpdate = asn1Time(X509_CRL_get0_nextUpdate(crl->get()));
  crls_[url] = KeptCrl{std::shared_ptr<X509_CRL>(crl->release(), X509_CRL_free), upRef(issuer), nextUpdate};
  co_return a;
}

// The caller must keep `leaf` and `issuer` alive until the coroutine ends, since they are used
// after each wait. `issuer` may be null.
asio::awaitable<RevocationAnswer> RevocationChecker::Check(X509* leaf, X509* issuer) {
  const auto ocsp = OcspUrls(leaf);
  const auto crls = CrlUrls(leaf);
  // A certificate that names no usable URL is "unchecked", which differs from "unknown", where
  // there was something to ask but no usable answer.
  if (ocsp.empty() && crls.empty()) co_return answer(leaf, Revocation::kUnchecked, "");
  // Both methods verify signatures with the issuer's key, so a missing or wrong issuer ends the
  // check before any request is sent.
  if (!issuer || X509_check_issued(issuer, leaf) != X509_V_OK) {
    co_return answer(leaf, Revocation::kUnknown, "the chain lacks the certificate's issuer");
  }
  std::string errors;
  const auto note = [&](const std::string& detail) { errors += (errors.empty() ? "" : "; ") + detail; };
  if (!ocsp.empty()) {
    auto request = OcspRequestDer(leaf, issuer);
    if (!request) note(request.error().message());
    // If the request could not be built, the loop is skipped and the CRLs still get their turn.
    for (std::size_t i = 0; request && i < ocsp.size(); ++i) {
      auto body = co_await fetch(ocsp[i], *request, options_.maxOcsp);
      if (!body) {
        note("OCSP " + body.error().message());
        continue;
      }
      auto a = OcspStatus(*body, leaf, issuer, std::chrono::system_clock::now());
      if (decisive(a)) co_return a;
      // Unlike a failed fetch, a reply that arrives but is not usable does not pause the URL, so
      // the next check asks the responder again.
      note(a.detail + " (" + ocsp[i] + ")");
    }
  }
  for (const auto& url : crls) {
    auto a = co_await viaCrl(url, leaf, issuer);
    if (decisive(a)) co_return a;
    note(a.detail);
  }
  // Reached when no source was decisive; `errors` holds one reason for each attempt, in the order
  // tried.
  co_return answer(leaf, Revocation::kUnknown, errors);
}

}  // namespace sshtunnel::acme
