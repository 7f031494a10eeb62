// The tls-alpn-01 certificate, its choice in a real handshake (in memory), the paused handshake of a
// visitor whose certificate is being ordered, and the names and paths the other challenges accept.
#include "http/tls_context.h"
#include "sshtunnel/acme/cert_store.h"
#include "sshtunnel/acme/crypto.h"
#include "sshtunnel/acme/http_challenge.h"
#include "sshtunnel/acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace sshtunnel::acme {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The BIO reads straight from `pem` without copying, so it is freed before the string can go away.
// Text that does not parse gives an empty Cert, which callers check.
Cert readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}

// Only the first name goes into the certificate. The "x" takes the place of a key authorization,
// whose digest does not matter to these handshakes.
CertStore::Context serverContext(const std::vector<std::string>& names) {
  auto key = NewEcKey();
  auto pem = TlsAlpnCertificatePem(key->get(), names.front(), "x");  // any self-signed certificate will do
  auto ctx = http::ServerTlsContextPem(*pem, *PrivateKeyPem(key->get()));
  EXPECT_TRUE(ctx.has_value());
  return *ctx;
}

// One client and one server SSL joined by a BIO pair.
struct Handshake {
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL* client = nullptr;
  SSL* server = nullptr;

  Handshake(SSL_CTX* serverCtx, const std::string& name, std::vector<unsigned char> alpn) {
    client = SSL_new(clientCtx);
    server = SSL_new(serverCtx);
    BIO *a = nullptr, *b = nullptr;
    // Whatever one end writes the other can read, so no socket is needed. Zero asks for the
    // default buffer sizes.
    BIO_new_bio_pair(&a, 0, &b, 0);
    // The same BIO serves for reading and writing, and the SSL takes ownership of it, so the
    // destructor frees no BIO itself.
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // An empty name sends no server name at all, and an empty protocol list below likewise sends
    // no ALPN.
    if (!name.empty()) SSL_set_tlsext_host_name(client, name.c_str());
    if (!alpn.empty()) SSL_set_alpn_protos(client, alpn.data(), static_cast<unsigned>(alpn.size()));
  }
  ~Handshake() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientCtx);
  }
  // Runs both sides until both are done or one fails; the server's last SSL_get_error otherwise.
  int run() {
    // Both ends share one thread, so each is stepped in turn and waiting for the other's bytes is
    // normal. A finished side just returns 1 again. The round limit turns a stalled exchange into
    // -1 instead of an endless loop. All state stays in the SSL objects, so a second call resumes
    // where the first stopped.
    for (int round = 0; round < 20; ++round) {
      const int c = SSL_do_handshake(client);
      const int s = SSL_do_handshake(server);
      if (c == 1 && s == 1) return SSL_ERROR_NONE;
      const int se = SSL_get_error(server, s);
      // The server is examined before the client, so its own reason is reported when both have
      // stopped. A paused certificate choice also leaves the loop here, since it is neither a wait
      // to read nor a wait to write.
      if (s != 1 && se != SSL_ERROR_WANT_READ && se != SSL_ERROR_WANT_WRITE) return se;
      const int ce = SSL_get_error(client, c);
      if (c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) return ce;
    }
    return -1;
  }
  std::string alpn() const {
    // The selected protocol is lent by the SSL and is not zero-terminated, hence the copy by
    // length.
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(client, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bool peerCovers(const std::string& name) const {
    // The get1 call adds a reference, which Cert releases. With no peer certificate the result is
    // false.
    Cert peer(SSL_get1_peer_certificate(client));
    return peer && Covers(peer.get(), name);
  }
};

// ALPN lists prefix each protocol with its length in one byte: 10 for "acme-tls/1" here and 8 for
// "http/1.1" below.
const std::vector<unsigned char> kAcmeOnly = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
const std::vector<unsigned char> kHttp11 = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

TEST(TlsAlpn01, CertificateCarriesTheDigestInACriticalExtension) {
  auto key = NewEcKey();
  ASSERT_TRUE(key.has_value());
  auto pem = TlsAlpnCertificatePem(key->get(), "app.example.net", "token.thumb");
  ASSERT_TRUE(pem.has_value()) << pem.error().message();
  Cert cert = readCert(*pem);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(Covers(cert.get(), "app.example.net"));
  EXPECT_FALSE(Covers(cert.get(), "other.example.net"));
  EXPECT_EQ(X509_verify(cert.get(), key->get()), 1);  // self-signed by the key

  // The final 1 accepts only the dotted numeric form. The object is ours to free once the lookup
  // has returned an index.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // Searching after position -1 starts at the first extension, and a negative result means the
  // extension is absent.
  const int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  const std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  // The extension's content is itself a DER octet string: tag 04, length 20 hex for the 32 digest
  // bytes, then the raw SHA-256, 34 bytes in all. The explicit 2 takes just the tag and length
  // bytes.
  EXPECT_EQ(der, std::string("\x04\x20", 2) + Sha256("token.thumb"));

  // In OpenSSL's extension text a comma starts another entry, so "a,DNS:b" would read as two
  // names. It must be refused, not turned into a certificate.
  EXPECT_FALSE(TlsAlpnCertificatePem(key->get(), "a,DNS:b", "x").has_value());
}

TEST(TlsAlpn01, OnlyAnAcmeTlsClientGetsThePendingChallengeCertificate) {
  CertStore store(nullptr);
  // The front context is fetched before any certificate is added, so the handshakes below also
  // show that later changes to the store take effect without replacing it.
  auto front = store.Front();
  ASSERT_TRUE(front.has_value());
  store.Put("app.example.net", serverContext({"app.example.net"}), Clock::now() + 24h);
  // Challenge certificates are held apart from ordinary ones: each is reachable with one kind of
  // ALPN offer and not the other.
  store.PutChallenge("challenge.example.net", serverContext({"challenge.example.net"}));
  SSL_CTX* ctx = (*front)->native_handle();

  {  // the CA: acme-tls/1 alone, for a name with a pending challenge
    Handshake h(ctx, "challenge.example.net", kAcmeOnly);
    EXPECT_EQ(h.run(), SSL_ERROR_NONE);
    EXPECT_EQ(h.alpn(), "acme-tls/1");
    EXPECT_TRUE(h.peerCovers("challenge.example.net"));
  }
  {  // a browser for that name is never shown the challenge certificate
    Handshake h(ctx, "challenge.example.net", kHttp11);
    EXPECT_NE(h.run(), SSL_ERROR_NONE);
  }
  {  // acme-tls/1 for a name without a pending challenge fails, even where a certificate is held
    Handshake h(ctx, "app.example.net", kAcmeOnly);
    EXPECT_NE(h.run(), SSL_ERROR_NONE);
  }
  {  // an ordinary visitor of a held name
    Handshake h(ctx, "app.example.net", kHttp11);
    EXPECT_EQ(h.run(), SSL_ERROR_NONE);
    EXPECT_EQ(h.alpn(), "http/1.1");
    EXPECT_TRUE(h.peerCovers("app.example.net"));
  }
  // The same client that succeeded at first must now fail, so a finished challenge leaves nothing
  // to serve.
  store.DropChallenge("challenge.example.net");
  {
    Handshake h(ctx, "challenge.example.net", kAcmeOnly);
    EXPECT_NE(h.run(), SSL_ERROR_NONE);
  }
}

// A visitor who arrives while a certificate is on order is made to wait instead of being turned
// away. The test runs one handshake in two parts, with the certificate arriving between them.
TEST(HeldHandshake, PausesOnceForANameWithAnOrderUnderWay) {
  CertStore store(nullptr);
  auto front = store.Front();
  ASSERT_TRUE(front.has_value());
  // The store asks this callback whether a name is on order. It keeps answering true after the
  // certificate arrives, so the resumed handshake must use the held certificate and not pause
  // again.
  store.SetPending([](const std::string& name) { return name == "coming.example.net"; });
  SSL_CTX* ctx = (*front)->native_handle();

  {  // not pending: fails at once, as without automatic certificates
    Handshake h(ctx, "other.example.net", kHttp11);
    EXPECT_EQ(h.run(), SSL_ERROR_SSL);
  }
  Handshake h(ctx, "coming.example.net", kHttp11);
  // This error means the ClientHello callback suspended the handshake. It is not fatal, so the
  // same SSL pair can go on later.
  EXPECT_EQ(h.run(), SSL_ERROR_WANT_CLIENT_HELLO_CB);
  // Meanwhile the order completes; the resumed handshake gets the new certificate.
  store.Put("coming.example.net", serverContext({"coming.example.net"}), Clock::now() + 24h);
  EXPECT_EQ(h.run(), SSL_ERROR_NONE);
  EXPECT_TRUE(h.peerCovers("coming.example.net"));
}

// A name needs at least two labels of lower-case letters, digits and inner hyphens. Addresses,
// paths, empty labels and a trailing dot are refused.
TEST(TunnelNames, OnlyDnsNamesAreOrdered) {
  struct Case {
    const char* name;
    bool orderable;
  };
  const Case cases[] = {
      {"app.example.net", true},   {"a.b.tunnels.test", true}, {"x-1.example.net", true},
      {"localhost", false},        {"127.0.0.1", false},       {"::1", false},
      {"../etc.example", false},   {"a..b", false},            {"-a.example.net", false},
      {"a_b.example.net", false},  {"Upper.example", false},   {"", false},
      {"a.example.net.", false},   {"a/b.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Orderable(c.name), c.orderable) << c.name;
  // DNS allows at most 63 characters in a label, so 64 is the first length to be refused.
  EXPECT_FALSE(Orderable(std::string(64, 'a') + ".example"));
  EXPECT_EQ(NameFile("app.example.net"), "name.app.example.net");
}

TEST(TunnelNames, TheWildcardCoversTheDomainAndOneLabelUnderIt) {
  struct Case {
    const char* name;
    bool covered;
  };
  // The suffix must begin at a dot, which rules out "xtunnels.test", and exactly one non-empty
  // label may stand before it, which rules out "a.b.tunnels.test" and ".tunnels.test".
  const Case cases[] = {
      {"tunnels.test", true},      {"abc.tunnels.test", true},     {"a.b.tunnels.test", false},
      {"xtunnels.test", false},    {"abc.tunnels.test.x", false}, {"app.example.net", false},
      {".tunnels.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CoveredByWildcard(c.name, "tunnels.test"), c.covered) << c.name;
  // An empty domain covers no name, so it must not act as a suffix that fits everything.
  EXPECT_FALSE(CoveredByWildcard("abc.tunnels.test", ""));
}

TEST(Http01, OnlyATokenPathIsAChallenge) {
  struct Case {
    const char* target;
    const char* token;
  };
  // An empty token means the path is not a challenge. Queries, further slashes and percent escapes
  // are refused as they stand: "a%2Fb" is neither decoded nor cut short to "a".
  const Case cases[] = {
      {"/.well-known/acme-challenge/abc-DEF_123", "abc-DEF_123"},
      {"/.well-known/acme-challenge/", ""},
      {"/.well-known/acme-challenge/abc?x=1", ""},
      {"/.well-known/acme-challenge/a/b", ""},
      {"/.well-known/acme-challenge/a%2Fb", ""},
      {"/.well-known/acme-challengeabc", ""},
      {"/other/abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Http01Token(c.target), c.token) << c.target;
}

}  // namespace
}  // namespace sshtunnel::acme
