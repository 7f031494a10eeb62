/*
 * Tests how certificates are chosen by host name, how they are reloaded from disk and when they
 * are renewed. The helpers make real self-signed certificates as PEM with a chosen validity
 * window, and turn them into server contexts for CertStore or into files for LoadCached. Expiry is
 * handed to CertStore separately from the certificate, so the selection test keeps the two in step
 * itself. Most checks pass the current time in as an argument, so a case can place a certificate
 * before or after its end without waiting.
 */
#include "sshtunnel/acme/cert_store.h"

#include "http/tls_context.h"
#include "sshtunnel/acme/crypto.h"
#include "sshtunnel/acme/manager.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sshtunnel::acme {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A self-signed certificate for `names`, valid from `from` to `to` seconds around now, as PEM.
std::string selfSigned(EVP_PKEY* key, const std::vector<std::string>& names, long from, long to) {
  // `names` must not be empty, since the first one becomes the common name. The steps end with
  // signing because the signature covers the fields set before it.
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  // Using the subject as the issuer is what makes the certificate self-signed in form; signing
  // with its own key below completes it.
  X509_set_issuer_name(x, name);
  std::string alt;
  // Builds OpenSSL's comma-separated text, for example "DNS:*.tunnels.test,DNS:tunnels.test" for
  // two names.
  for (const auto& n : names) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
  X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the bytes are copied into `pem` before the BIO is
  // freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return pem;
}

// A certificate and its private key, both as PEM text, in the form that both the TLS context and
// the cache files take.
struct Issued {
  std::string chain;
  std::string key;
};

// The default window opened a minute ago and lasts 90 days from now. Each call makes a new key, so
// two certificates for the same names still have keys that do not fit each other.
Issued issue(const std::vector<std::string>& names, long from = -60, long to = 90 * 86400) {
  auto k = NewEcKey();
  EXPECT_TRUE(k.has_value());
  return {selfSigned(k->get(), names, from, to), *PrivateKeyPem(k->get())};
}

// A failure is recorded with its message and gives a null context, so the test goes on instead of
// dereferencing an error.
CertStore::Context context(const Issued& i) {
  auto ctx = http::ServerTlsContextPem(i.chain, i.key);
  EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error().message());
  return ctx ? *ctx : nullptr;
}

TEST(CertStore, PicksByName) {
  const Issued fixedCert = issue({"www.example.org", "example.org"});
  const Issued wildcard = issue({"*.tunnels.test", "tunnels.test"});
  // Ended a minute ago, which agrees with the `now - 1min` expiry given to Put below.
  const Issued ended = issue({"*.old.test"}, -86400, -60);
  // One instant serves every Put and Pick, so the expected expiries compare exactly.
  const auto now = Clock::now();

  const Issued shop = issue({"shop.example.net"});
  const Issued deep = issue({"a.b.tunnels.test"});

  CertStore withFixed(context(fixedCert));
  CertStore acmeOnly(nullptr);
  CertStore namesOnly(nullptr);
  for (CertStore* store : {&withFixed, &acmeOnly}) {
    // The per-name certificate comes first, so that "first held" would pick it for a client without a name.
    store->Put("shop.example.net", context(shop), now + 90 * 24h);
    store->Put("*.tunnels.test", context(wildcard), now + 90 * 24h);
    store->Put("*.old.test", context(ended), now - 1min);
    store->Put("a.b.tunnels.test", context(deep), now + 90 * 24h);
  }
  namesOnly.Put("shop.example.net", context(shop), now + 90 * 24h);
  // The fixed certificate is recognised by its context pointer, whereas the others are told apart
  // by the names they cover.
  const SSL_CTX* fixedCtx = withFixed.Front().value()->native_handle();
  auto served = [&](const CertStore& store, std::string_view name) -> std::string {
    SSL_CTX* ctx = store.Pick(name, now);
    if (!ctx) return "none";
    if (ctx == fixedCtx) return "fixed";
    // The get0 call lends the certificate without a new reference, so nothing is freed here.
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    // Each probe name is covered by just one of the certificates: "tunnels.test" by the wildcard
    // pair, "a.b.tunnels.test" by the deep one, because a wildcard spans a single label.
    if (Covers(leaf, "tunnels.test")) return "wildcard";
    if (Covers(leaf, "shop.example.net")) return "shop";
    return Covers(leaf, "a.b.tunnels.test") ? "deep" : "other";
  };
  struct Case {
    const CertStore* store;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&withFixed, "www.example.org", "fixed"},
      {&withFixed, "abc.tunnels.test", "wildcard"},
      {&withFixed, "TUNNELS.test", "wildcard"},
      {&withFixed, "", "fixed"},  // no name sent: the operator's certificate, as before
      {&withFixed, "a.b.tunnels.test", "deep"},  // its own certificate; the wildcard covers one label only
      {&withFixed, "c.b.tunnels.test", "none"},
      {&withFixed, "x.old.test", "none"},      // ended: never served
      {&acmeOnly, "", "wildcard"},             // never a tunnel name's certificate without a name
      {&acmeOnly, "abc.tunnels.test", "wildcard"},
      {&acmeOnly, "Shop.Example.NET", "shop"},
      {&acmeOnly, "www.example.org", "none"},
      {&acmeOnly, "*.tunnels.test", "none"},  // a sent name is a host name, never a pattern
      {&acmeOnly, ".tunnels.test", "none"},
      {&namesOnly, "", "none"},
      {&namesOnly, "shop.example.net", "shop"},
  };
  for (const auto& c : cases) EXPECT_EQ(served(*c.store, c.name), c.want) << c.name;

  // A renewal replaces the entry in place, and the next handshake gets the new certificate.
  auto renewed = context(issue({"*.tunnels.test", "tunnels.test"}));
  acmeOnly.Put("*.tunnels.test", renewed, now + 30 * 24h);
  EXPECT_EQ(acmeOnly.Pick("abc.tunnels.test", now), renewed->native_handle());
  // The four names are the shop, the wildcard, the ended one and the deep one. The renewal reuses
  // a name, so the count does not grow.
  EXPECT_EQ(acmeOnly.Count(), 4);
  // The ended entry still counts towards the earliest expiry, although Pick no longer serves it.
  EXPECT_EQ(acmeOnly.EarliestExpiry(), now - 1min);
  // A dropped (revoked) certificate is gone from the name index too.
  acmeOnly.Drop("shop.example.net");
  EXPECT_EQ(served(acmeOnly, "shop.example.net"), "none");
  EXPECT_EQ(served(acmeOnly, "abc.tunnels.test"), "wildcard");
}

// Gives each test a directory of its own for cache files and removes it afterwards.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("acme-cache-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // LoadCached finds the pair by the shared base name, with .crt and .key added. A failed ASSERT
  // here leaves only this helper, not the test that called it.
  void keep(const std::string& file, const std::string& chain, const std::string& key) {
    ASSERT_TRUE(WritePrivateFile((dir_ / (file + ".crt")).string(), chain).has_value());
    ASSERT_TRUE(WritePrivateFile((dir_ / (file + ".key")).string(), key).has_value());
  }
  std::filesystem::path dir_;
};

TEST_F(CacheTest, ReusesOnlyAWholeValidCertificate) {
  const std::vector<std::string> names{"*.tunnels.test", "tunnels.test"};
  const Issued good = issue(names);
  // Same names as `good` but a different key, so only the match between key and certificate can
  // tell the pairs apart.
  const Issued other = issue(names);
  const Issued ended = issue(names, -86400, -1);
  // A wildcard does not match the bare domain, so this one lacks "tunnels.test" from the wanted
  // names.
  const Issued narrow = issue({"*.tunnels.test"});
  struct Case {
    const char* what;
    std::string chain, key;
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"valid and matching", good.chain, good.key, true},
      {"the key of another certificate", good.chain, other.key, false},
      {"ended", ended.chain, ended.key, false},
      {"missing a name", narrow.chain, narrow.key, false},
      {"not a certificate", "garbage", good.key, false},
      {"not a key", good.chain, "garbage", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same two files, so no pair from an earlier case can be loaded by
    // mistake.
    keep("wildcard.tunnels.test", c.chain, c.key);
    EXPECT_EQ(LoadCached(dir_.string(), "wildcard.tunnels.test", names, Clock::now()).has_value(), c.loaded) << c.what;
  }
  EXPECT_FALSE(LoadCached(dir_.string(), "absent", names, Clock::now()).has_value());
}

TEST_F(CacheTest, FilesAreTheOwnersOnly) {
  const std::string path = (dir_ / "k.key").string();
  {
    // The temporary stream closes at the end of this statement. Starting from a file open to
    // everybody shows that the mode is tightened on an existing file too, not just on a new one.
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }
  ASSERT_TRUE(WritePrivateFile(path, "secret").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "secret");
}

TEST(Renewal, AtTwoThirdsAndBackOffIsBounded) {
  // A fixed start keeps the sum independent of the clock: two thirds of 90 days is 60 days.
  const Clock::time_point start{std::chrono::hours(1000)};
  EXPECT_EQ(RenewalTime(start, start + 90 * 24h), start + 60 * 24h);
  std::chrono::seconds last{0};
  // Delays may level off but not shrink, so random jitter or a wrap at high counts would fail
  // here. By the 63rd failure the delay must have reached the six-hour cap.
  for (int failures = 1; failures < 64; ++failures) {
    const auto d = RetryDelay(failures);
    EXPECT_GE(d, last);
    EXPECT_LE(d, std::chrono::seconds(6h));
    last = d;
  }
  EXPECT_EQ(last, std::chrono::seconds(6h));
}

}  // namespace
}  // namespace sshtunnel::acme
