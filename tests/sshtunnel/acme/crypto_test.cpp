/*
 * Checks the ACME signing and encoding helpers against results obtained another way: fixed
 * vectors, OpenSSL's own verification, or a key or request parsed back from the output. Each test
 * that needs a key makes a fresh one through key(), so the signing tests verify signatures rather
 * than compare bytes. Text that went through base64url is read back with decoded(), which makes
 * the JWS and JWK tests rely on the decoder that the Base64Url vectors pin down. OpenSSL objects
 * made here as raw pointers are freed by hand at the end of each test.
 */
#include "sshtunnel/acme/crypto.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace sshtunnel::acme {
namespace {

// Verifies a raw r||s ES256 signature the way a JWS verifier does: back to DER, then EVP_DigestVerify.
bool verifyEs256(EVP_PKEY* key, const std::string& input, const std::string& raw) {
  // ES256 has a fixed width: r and s take 32 bytes each, padded with leading zeros. A DER
  // signature, whose length varies, is turned away here.
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // set0 hands r and s over to sig, so freeing sig below frees them too; freeing them separately
  // would be a double free.
  ECDSA_SIG_set0(sig, r, s);
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports a mismatch as 0 and some errors as negative numbers, so only an exact 1 counts
  // as verified.
  const bool ok = derLen > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

Pkey key() {
  auto k = NewEcKey();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

// A failed decode is recorded and gives an empty string, so the calling test goes on to its own
// comparisons.
std::string decoded(const std::string& b64) {
  auto d = Base64UrlDecode(b64);
  EXPECT_TRUE(d.has_value()) << b64;
  return d ? *d : std::string();
}

TEST(Base64Url, Vectors) {
  // RFC 4648's vectors, plus the two characters that differ from standard base64.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  // Each pair is checked in both directions. For the last one, the bits of fb ff split into 62, 63
  // and 60, which are '-', '_' and '8'.
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Base64Url(raw), text) << raw;
    EXPECT_EQ(decoded(text), raw) << text;
  }
  // In turn: padding, the two characters of the standard alphabet, a lone character (6 bits cannot
  // fill a byte), and white space.
  for (const char* bad : {"Zg==", "Zm9v+A", "Zm9v/A", "Z", "Zm 9"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(Es256, SignatureVerifiesAgainstTheKey) {
  Pkey k = key();
  Pkey other = key();
  for (const std::string& input : {std::string(), std::string("eyJhbGciOiJFUzI1NiJ9.e30"), std::string(5000, 'x')}) {
    auto sig = SignEs256(k.get(), input);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(verifyEs256(k.get(), input, *sig));
    // Another key and a changed input must both fail; otherwise a verifier that accepted
    // everything would pass this test.
    EXPECT_FALSE(verifyEs256(other.get(), input, *sig));
    EXPECT_FALSE(verifyEs256(k.get(), input + "!", *sig));
  }
}

// An RSA key can produce neither an ES256 signature nor an EC JWK, so both calls must return no
// value.
TEST(Es256, RefusesOtherKeys) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  EXPECT_FALSE(SignEs256(rsa, "x").has_value());
  EXPECT_FALSE(EcJwk(rsa).has_value());
  EVP_PKEY_free(rsa);
}

TEST(Jws, FlattenedSerializationVerifies) {
  Pkey k = key();
  const std::string header = R"({"alg":"ES256","nonce":"n1","url":"https://ca.test/acme/new-order"})";
  for (const std::string& payload : {std::string(R"({"identifiers":[]})"), std::string()}) {
    auto jws = SignJws(k.get(), header, payload);
    ASSERT_TRUE(jws.has_value());
    const auto obj = boost::json::parse(*jws).as_object();
    const std::string p(obj.at("protected").as_string());
    const std::string b(obj.at("payload").as_string());
    EXPECT_EQ(decoded(p), header);
    EXPECT_EQ(decoded(b), payload);  // POST-as-GET: the empty string
    // The signature covers the encoded parts joined by a dot, not the decoded text. With an empty
    // payload the signed input still ends in that dot.
    EXPECT_TRUE(verifyEs256(k.get(), p + "." + b, decoded(std::string(obj.at("signature").as_string()))));
  }
}

TEST(Jwk, CoordinatesRebuildTheSameKey) {
  for (int i = 0; i < 8; ++i) {  // some keys have coordinates with leading zero bytes
    Pkey k = key();
    auto jwk = EcJwk(k.get());
    ASSERT_TRUE(jwk.has_value());
    const auto obj = boost::json::parse(*jwk).as_object();
    EXPECT_EQ(obj.at("kty").as_string(), "EC");
    EXPECT_EQ(obj.at("crv").as_string(), "P-256");
    const std::string x = decoded(std::string(obj.at("x").as_string()));
    const std::string y = decoded(std::string(obj.at("y").as_string()));
    // A coordinate that starts with a zero byte must keep it: the JWK form for P-256 is 32 bytes
    // whatever the number's size.
    ASSERT_EQ(x.size(), 32u);
    ASSERT_EQ(y.size(), 32u);
    // The thumbprint input is the JWK with its members in order and no white space.
    EXPECT_EQ(jwk->find(' '), std::string::npos);
    // The order is lexicographic. A thumbprint hashes this text, so swapping two members would
    // change its value for the same key.
    EXPECT_LT(jwk->find("\"crv\""), jwk->find("\"kty\""));
    EXPECT_LT(jwk->find("\"kty\""), jwk->find("\"x\""));
    EXPECT_LT(jwk->find("\"x\""), jwk->find("\"y\""));

    // The uncompressed point form is the byte 04, then x, then y: 65 bytes here.
    const std::string point = std::string(1, '\x04') + x + y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps a reference to these bytes until OSSL_PARAM_BLD_to_param copies them, so
    // point must outlive that call.
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* rebuilt = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &rebuilt, EVP_PKEY_PUBLIC_KEY, params), 1);
    EXPECT_EQ(EVP_PKEY_eq(rebuilt, k.get()), 1);
    EVP_PKEY_free(rebuilt);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
}

// The 32-byte digest becomes 43 base64url characters without padding.
TEST(Dns01, ValueIsTheDigestOfTheKeyAuthorization) {
  // Computed with: printf 'tok-123.thumb-456' | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d =
  EXPECT_EQ(Dns01Value("tok-123", "thumb-456"), "ZTwE3nVy-WOGF-_45ji-qJFMt-weaHuzJFOheU24ZEs");
}

TEST(PrivateKeyPem, RoundTrips) {
  Pkey k = key();
  auto pem = PrivateKeyPem(k.get());
  ASSERT_TRUE(pem.has_value());
  auto back = ParsePrivateKeyPem(*pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(EVP_PKEY_eq(back->get(), k.get()), 1);
  EXPECT_FALSE(ParsePrivateKeyPem("not a key").has_value());
}

TEST(CertificateRequest, SignedAndNamesEveryName) {
  Pkey k = key();
  const std::vector<std::string> names{"*.tunnels.test", "tunnels.test"};
  auto der = CertificateRequestDer(k.get(), names);
  ASSERT_TRUE(der.has_value());
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets a copy and der keeps
  // its own start.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, k.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* alt = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(alt, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    // The name is held in a union, so the type has to be known before dNSName is read.
    ASSERT_EQ(g->type, GEN_DNS);
    got.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
  }
  EXPECT_EQ(got, names);
  GENERAL_NAMES_free(alt);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  EXPECT_FALSE(CertificateRequestDer(k.get(), {}).has_value());
  // In OpenSSL's text form of a subjectAltName a comma separates entries, so this one string could
  // read as two names. It must be refused, not split.
  EXPECT_FALSE(CertificateRequestDer(k.get(), {"a.test,DNS:evil.test"}).has_value());
}

}  // namespace
}  // namespace sshtunnel::acme
