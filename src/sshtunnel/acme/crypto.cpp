/*
 * Wraps OpenSSL to give an ACME client its keys, signatures, signing requests and certificates,
 * with no state beyond OpenSSL's per-thread error queue. The pieces feed each other: EcJwk's text
 * is hashed by JwkThumbprint, the thumbprint joins a token in KeyAuthorization and Dns01Value, and
 * SignJws wraps what SignEs256 signs. Code that exports or signs in JOSE form checks for P-256
 * first, because its fixed 32-byte fields depend on that curve. Reported OpenSSL errors pass
 * through sslError, which empties the queue so that a later failure doesn't show an old reason.
 */
#include "sshtunnel/acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace sshtunnel::acme {
namespace {

// Size of a P-256 coordinate and of each half (r and s) of a signature. Shorter numbers are padded
// to it with leading zeros.
constexpr std::size_t kP256Bytes = 32;

// These deleters let unique_ptr release OpenSSL objects on each early return of the functions
// below.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The reason of OpenSSL's most recent error (the queue is emptied), after `what`.
base::Error sslError(const std::string& what) {
  // ERR_get_error takes the earliest queued error, and the rest are dropped. With an empty queue
  // the message is `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return base::Error(what + ": " + text);
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before the
// caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The BIO reads `text` in place without copying it, so the viewed memory must outlive the BIO.
Bio readBio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The key type is checked before the group name because other key types may have no such
// parameter. "prime256v1" is OpenSSL's name for P-256.
bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t len = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

base::Result<std::string> coordinate(EVP_PKEY* key, const char* param) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns; `bn` takes
  // it over.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return sslError("read the public key");
  Bn bn(raw);
  std::string out(kP256Bytes, '\0');
  // Padding matters: a coordinate with a leading zero byte would otherwise come out as 31 bytes,
  // and a JWK needs the full 32.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), kP256Bytes) != kP256Bytes) {
    return base::Error("read the public key: coordinate too long");
  }
  return out;
}

std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unreadable time becomes the clock's epoch instead of an error.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // ASN1_TIME_to_tm yields UTC, so timegm is used; mktime would shift the result by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL EVP_EncodeBlock
  // writes. A 32-byte digest needs 4 * 11 + 1 = 45; 44 characters are returned, and dropping one
  // '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

base::Result<std::string> Base64UrlDecode(std::string_view text) {
  // A remainder of one character carries only 6 bits, less than a byte, so no input encodes to
  // such a length.
  if (text.size() % 4 == 1) return base::Error("base64url: bad length");
  std::string std(text);
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return base::Error("base64url: bad character");
    }
  }
  // EVP_DecodeBlock needs whole groups of four, so the padding is put back. For 43 characters pad
  // is 1, the block decodes to 33 bytes, and cutting one leaves 32.
  const std::size_t pad = (4 - std.size() % 4) % 4;
  std.append(pad, '=');
  std::string out(std.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std.data()), static_cast<int>(std.size()));
  if (n < 0) return base::Error("base64url: bad text");
  out.resize(static_cast<std::size_t>(n) - pad);  // EVP_DecodeBlock counts the padding as zero bytes
  return out;
}

std::string Sha256(std::string_view bytes) {
  // The buffer has room for the largest digest OpenSSL supports and is then cut to the 32 bytes
  // EVP_Digest reports.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr);
  out.resize(len);
  return out;
}

base::Result<Pkey> NewEcKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return sslError("generate an EC P-256 key");
  return key;
}

base::Result<std::string> PrivateKeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the PEM unencrypted, so ParsePrivateKeyPem needs no passphrase to read
  // it back.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("write the private key");
  }
  return bioText(bio.get());
}

base::Result<Pkey> ParsePrivateKeyPem(std::string_view pem) {
  Bio bio = readBio(pem);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return sslError("read the private key");
  // Other key types are refused here, at load time, instead of at the first signature.
  if (!isP256(key.get())) return base::Error("read the private key: not an EC P-256 key");
  return key;
}

base::Result<std::string> EcJwk(EVP_PKEY* key) {
  if (!isP256(key)) return base::Error("JWK: not an EC P-256 key");
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  // JwkThumbprint hashes exactly this text, so a change to the member order or spacing changes the
  // thumbprint and with it each key authorization. Base64url output needs no JSON escaping.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(*x) + R"(","y":")" + Base64Url(*y) + R"("})";
}

base::Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  auto jwk = EcJwk(key);
  if (!jwk) return jwk.error();
  return Base64Url(Sha256(*jwk));
}

base::Result<std::string> SignEs256(EVP_PKEY* key, std::string_view input) {
  if (!isP256(key)) return base::Error("ES256: not an EC P-256 key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first EVP_DigestSign call, with no output buffer, only reports the largest size the DER
  // signature can take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return sslError("ES256 sign");
  }
  std::string der(len, '\0');
  // Here `len` becomes the actual length, which varies because DER drops leading zeros. It may be
  // below der.size(), so the parse below goes by `len`.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return sslError("ES256 sign");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return sslError("ES256 sign: read the signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig` and must not be freed separately.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * kP256Bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded on the left, so the boundary stays
  // fixed however small the values are.
  if (BN_bn2binpad(r, out, kP256Bytes) != kP256Bytes || BN_bn2binpad(s, out + kP256Bytes, kP256Bytes) != kP256Bytes) {
    return base::Error("ES256 sign: signature value too long");
  }
  return raw;
}

base::Result<std::string> SignJws(EVP_PKEY* key, std::string_view protectedHeader, std::string_view payload) {
  const std::string p64 = Base64Url(protectedHeader);
  const std::string b64 = Base64Url(payload);
  // The signature covers the encoded forms joined by a dot, so the same p64 and b64 strings must
  // go into the JSON. The header text is encoded as given, with nothing added.
  auto sig = SignEs256(key, p64 + "." + b64);
  if (!sig) return sig.error();
  return R"({"protected":")" + p64 + R"(","payload":")" + b64 + R"(","signature":")" + Base64Url(*sig) + R"("})";
}

// The result is 43 characters whatever the token's length, since it encodes a 32-byte digest.
std::string Dns01Value(std::string_view token, std::string_view thumbprint) {
  std::string keyAuthorization(token);
  keyAuthorization += '.';
  keyAuthorization += thumbprint;
  return Base64Url(Sha256(keyAuthorization));
}

base::Result<std::string> CertificateRequestDer(EVP_PKEY* key, const std::vector<std::string>& names) {
  if (names.empty()) return base::Error("CSR: no names");
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return sslError("CSR");
  // The common name is limited to 64 characters; the names that matter are the subjectAltNames.
  if (names.front().size() <= 64) {
    std::unique_ptr<X509_NAME, NameFree> subject(X509_NAME_new());
    if (!subject ||
        X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) != 1 ||
        X509_REQ_set_subject_name(req.get(), subject.get()) != 1) {
      return sslError("CSR: subject");
    }
  }
  std::string alt;
  for (const auto& n : names) {
    // The names are joined into OpenSSL's extension syntax, where ',' separates entries and ':'
    // ends a type. A name holding either could add entries of its own. For a.example and b.example
    // the text is "DNS:a.example,DNS:b.example".
    if (n.find_first_of(",:") != std::string::npos) return base::Error("CSR: bad name " + n);
    alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  }
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
  if (!ext) return sslError("CSR: subjectAltName");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  const bool added = exts && sk_X509_EXTENSION_push(exts, ext) > 0;
  // A successful push gives `ext` to the stack, which frees it below. It is freed here only when
  // the push did not happen, as doing both would free it twice.
  if (!added) X509_EXTENSION_free(ext);
  const bool ok = added && X509_REQ_add_extensions(req.get(), exts) == 1;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return sslError("CSR: extensions");
  // Signing comes last because the signature covers the subject, extensions and public key set
  // above.
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return sslError("CSR: sign");
  }
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return sslError("CSR: encode");
  std::string der(static_cast<std::size_t>(len), '\0');
  // i2d_X509_REQ moves the pointer it is given past the bytes it writes, so it gets a copy and
  // `der` keeps its start.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  std::string out(token);
  out += '.';
  out += thumbprint;
  return out;
}

base::Result<std::string> TlsAlpnCertificatePem(EVP_PKEY* key, const std::string& name,
                                                std::string_view keyAuthorization) {
  if (name.empty() || name.find_first_of(",:") != std::string::npos) return base::Error("challenge certificate: bad name " + name);
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslError("challenge certificate");
  Bn serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return sslError("challenge certificate: serial");
  }
  constexpr long kDay = 24 * 60 * 60;
  // Both offsets count from now, so the window runs from one day back to seven days ahead. The day
  // back tolerates a verifier whose clock is slow.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * kDay)) {
    return sslError("challenge certificate: validity");
  }
  // This points into the certificate and is not freed here. A name over 64 characters leaves it
  // empty, and the issuer is then empty too.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (name.size() <= 64 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                 -1, -1, 0) != 1) {
    return sslError("challenge certificate: subject");
  }
  if (X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    return sslError("challenge certificate: issuer");
  }
  X509_EXTENSION* alt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  if (!alt) return sslError("challenge certificate: subjectAltName");
  // X509_add_ext stores a copy, so `alt` is freed whether or not the call succeeds.
  const bool altAdded = X509_add_ext(cert.get(), alt, -1) == 1;
  X509_EXTENSION_free(alt);
  if (!altAdded) return sslError("challenge certificate: subjectAltName");
  // id-pe-acmeIdentifier: its value is the DER of an OCTET STRING holding the 32-byte digest.
  const std::string digest = Sha256(keyAuthorization);
  std::string der;
  // Tag 0x04, then the length in one byte, which DER allows below 128. With a 32-byte digest this
  // makes 34 bytes: 04 20 and the digest.
  der += static_cast<char>(0x04);
  der += static_cast<char>(digest.size());
  der += digest;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  bool idAdded = false;
  if (oid && value &&
      ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size())) == 1) {
    // The 1 marks the extension critical. `value` supplies the extension's outer OCTET STRING, so
    // the inner one had to be encoded by hand above.
    if (X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value)) {
      idAdded = X509_add_ext(cert.get(), ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
  }
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(value);
  if (!idAdded) return sslError("challenge certificate: acmeIdentifier");
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return sslError("challenge certificate: sign");
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return sslError("challenge certificate: encode");
  return bioText(out.get());
}

base::Result<ChainInfo> ParseChainPem(std::string_view pem) {
  Bio bio = readBio(pem);
  if (!bio) return sslError("read the certificate chain");
  ChainInfo info;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) info.certs.emplace_back(c);
  ERR_clear_error();  // the end of the text shows as an error
  if (info.certs.empty()) return base::Error("read the certificate chain: no certificate");
  // The validity is taken from the first certificate alone, so the text must have the leaf first.
  info.notBefore = asn1Time(X509_get0_notBefore(info.certs.front().get()));
  info.notAfter = asn1Time(X509_get0_notAfter(info.certs.front().get()));
  return info;
}

bool Covers(X509* leaf, std::string_view name) {
  // An empty name is turned away first because X509_check_host takes length 0 to mean a
  // NUL-terminated string, which a view need not be.
  return !name.empty() && X509_check_host(leaf, name.data(), name.size(), 0, nullptr) == 1;
}

bool KeyMatches(X509* leaf, EVP_PKEY* key) {
  const bool ok = X509_check_private_key(leaf, key) == 1;
  // A mismatch queues an OpenSSL error although it is an ordinary answer here; left there, a later
  // sslError would report it.
  ERR_clear_error();
  return ok;
}

}  // namespace sshtunnel::acme
