// Whether the CA has revoked a certificate the server holds: through the OCSP responder the certificate
// names (authorityInfoAccess) and the CRLs it points to (cRLDistributionPoints), over plain HTTP as those
// URLs are. Every answer must be signed by the issuer of the certificate (or, for OCSP, by a responder that
// issuer delegated to), be current (thisUpdate not ahead, nextUpdate not passed) and speak of this
// certificate's serial; anything else is "unknown", which the caller treats as no news (a CA's outage must
// not take HTTPS down). Parsing and signature checks are OpenSSL's.
//
// A CRL is kept by URL until its nextUpdate, so the certificates of one CA cost one download; a URL that
// failed is not asked again for a few minutes. Sizes are bounded (a CRL 10 MiB, an OCSP response 64 KiB)
// and each fetch has one deadline.
#pragma once

#include "base/error.h"
#include "sshtunnel/acme/crypto.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::acme {

enum class Revocation {
  kGood,       // the CA vouches for it until nextUpdate
  kRevoked,
  kUnknown,    // no usable answer (unreachable, malformed, badly signed, stale): try again later
  kUnchecked,  // the certificate names no way to ask
};

struct RevocationAnswer {
  Revocation status = Revocation::kUnknown;
  std::string serial;  // the certificate's, in hex
  std::string detail;  // revoked: the CA's reason ("keyCompromise"); unknown: what failed
  std::chrono::system_clock::time_point nextUpdate{};  // when a good answer goes stale; {} if it does not say
};

struct CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

// The http:// URLs of the certificate's CRLs (distribution points with a full name, no other CRL issuer)
// and of its OCSP responders.
std::vector<std::string> CrlUrls(X509* leaf);
std::vector<std::string> OcspUrls(X509* leaf);

// A CRL in DER (as CAs publish them) or PEM.
base::Result<Crl> ParseCrl(std::string_view bytes);
// What `crl`, fetched from `url`, says of `leaf` at `now`, after checking that `issuer` signed it, that it
// is current and complete (no delta CRL, no partition for other distribution points or reasons).
RevocationAnswer CrlStatus(X509_CRL* crl, X509* leaf, X509* issuer, std::string_view url,
                           std::chrono::system_clock::time_point now);

// The DER OCSP request for `leaf` (its SHA-1 certificate id, as responders expect).
base::Result<std::string> OcspRequestDer(X509* leaf, X509* issuer);
// What an OCSP response says of `leaf` at `now`, after checking its signature against `issuer`.
RevocationAnswer OcspStatus(std::string_view responseDer, X509* leaf, X509* issuer,
                            std::chrono::system_clock::time_point now);

class RevocationChecker {
 public:
  struct Options {
    std::chrono::milliseconds timeout{10000};  // one fetch, connect to last byte
    std::size_t maxCrl = 10 << 20;
    std::size_t maxOcsp = 64 << 10;
    std::size_t keptCrls = 64;  // CRLs kept by URL
    std::chrono::seconds failedUrlPause{300};
  };

  // Fetches on `ex`; one check at a time (the CRL table has no lock).
  explicit RevocationChecker(boost::asio::any_io_executor ex, Options options);

  // Asks the responders first, then the CRLs, until one gives a good or revoked answer. `issuer` may be null
  // (a chain without its issuer), which makes a certificate with anything to ask "unknown".
  boost::asio::awaitable<RevocationAnswer> Check(X509* leaf, X509* issuer);

 private:
  struct KeptCrl {
    std::shared_ptr<X509_CRL> crl;
    Cert verifiedBy;  // the issuer whose signature was checked last, so the next certificate skips it
    std::chrono::system_clock::time_point nextUpdate{};
  };
  struct FailedUrl {
    std::string error;
    std::chrono::steady_clock::time_point until{};
  };

  // The body of a 200 answer to a GET, or to a POST of `ocspRequest` when it is not empty; a URL that failed
  // is not asked again before its pause ends.
  boost::asio::awaitable<base::Result<std::string>> fetch(const std::string& url, const std::string& ocspRequest,
                                                          std::size_t limit);
  boost::asio::awaitable<base::Result<std::string>> exchange(const std::string& url, const std::string& ocspRequest,
                                                             std::size_t limit);
  boost::asio::awaitable<RevocationAnswer> viaCrl(const std::string& url, X509* leaf, X509* issuer);
  void failed(const std::string& url, const std::string& error);

  boost::asio::any_io_executor ex_;
  Options options_;
  std::map<std::string, KeptCrl> crls_;
  std::map<std::string, FailedUrl> failedUrls_;
};

// Serial of `leaf` in hex (upper case, as OpenSSL prints it).
std::string SerialHex(X509* leaf);

}  // namespace sshtunnel::acme
