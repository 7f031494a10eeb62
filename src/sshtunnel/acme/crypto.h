// The cryptography an ACME client needs, all of it done by OpenSSL: EC P-256 keys (the account key and each
// certificate's key) kept as PEM, base64url, ES256 JSON Web Signatures, the account key's JWK and its
// thumbprint (for key authorizations), certificate signing requests, and what a certificate chain says about
// itself (names and validity).
#pragma once

#include "base/error.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::acme {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::string Base64Url(std::string_view bytes);
// Refuses padding and characters outside the URL-safe alphabet.
base::Result<std::string> Base64UrlDecode(std::string_view text);
std::string Sha256(std::string_view bytes);

// A fresh EC P-256 key.
base::Result<Pkey> NewEcKey();
// PKCS#8 PEM of a private key, and back.
base::Result<std::string> PrivateKeyPem(EVP_PKEY* key);
base::Result<Pkey> ParsePrivateKeyPem(std::string_view pem);

// The public JWK of an EC P-256 key with its members in lexicographic order and no white space, which is
// also the input of its thumbprint (RFC 7638).
base::Result<std::string> EcJwk(EVP_PKEY* key);
// base64url(SHA-256(JWK)).
base::Result<std::string> JwkThumbprint(EVP_PKEY* key);

// An ES256 signature of `input`: the raw 64-byte r||s JWS requires (OpenSSL produces DER).
base::Result<std::string> SignEs256(EVP_PKEY* key, std::string_view input);

// A flattened JWS JSON serialization. `header` is the protected header's members as a JSON object text (alg
// is added); an empty `payload` is sent as "" (POST-as-GET).
base::Result<std::string> SignJws(EVP_PKEY* key, std::string_view protectedHeader, std::string_view payload);

// The TXT value of a dns-01 challenge: base64url(SHA-256(token "." thumbprint)).
std::string Dns01Value(std::string_view token, std::string_view thumbprint);

// The key authorization of a challenge token: token "." thumbprint.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

// The self-signed certificate that answers a tls-alpn-01 challenge for `name` (RFC 8737): `name` as its one
// subjectAltName and the critical acmeIdentifier extension holding SHA-256 of `keyAuthorization`, signed by
// `key`, valid for a week from a day ago. PEM.
base::Result<std::string> TlsAlpnCertificatePem(EVP_PKEY* key, const std::string& name,
                                                std::string_view keyAuthorization);

// A DER certificate signing request for `names` (the first is the subject's common name; all are
// subjectAltNames), signed by `key`.
base::Result<std::string> CertificateRequestDer(EVP_PKEY* key, const std::vector<std::string>& names);

// What a PEM chain says about its leaf.
struct ChainInfo {
  std::vector<Cert> certs;  // leaf first
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};
base::Result<ChainInfo> ParseChainPem(std::string_view pem);
// Whether the leaf is valid for `name` (wildcards as TLS clients match them).
bool Covers(X509* leaf, std::string_view name);
// Whether `key` is the private half of the leaf's public key.
bool KeyMatches(X509* leaf, EVP_PKEY* key);

}  // namespace sshtunnel::acme
