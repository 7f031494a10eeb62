// Only the OpenSSL 3 interfaces: the deprecated per-algorithm key APIs must not creep back in.
#define OPENSSL_API_COMPAT 30000
#define OPENSSL_NO_DEPRECATED 1

#include "ssh/keys.h"

#include "ssh/wire.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace ssh {
namespace {

// ---- OpenSSL ownership ----------------------------------------------------------------------------

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

std::shared_ptr<EVP_PKEY> share(PkeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free); }

// OpenSSL reports failures on a per-thread queue that TLS code on the same thread later reads
// (SSL_get_error looks at it); whatever our calls pushed there is dropped when we return.
class OpenSslErrorScope {
 public:
  OpenSslErrorScope() { ERR_set_mark(); }
  ~OpenSslErrorScope() { ERR_pop_to_mark(); }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;
};

// Private-key material is wiped when the buffer holding it goes away.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { OPENSSL_cleanse(s_.data(), s_.size()); }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---- errors -----------------------------------------------------------------------------------------

base::Error error(std::string message) { return base::Error("ssh: " + message); }

// A name in double quotes with anything unprintable escaped, so a peer's bytes cannot forge log lines.
std::string quote(std::string_view s) {
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (s.size() > kMax) out += "...";
  out += "\"";
  return out;
}

// Result<std::string> cannot be built implicitly from a string, since Error can be built from one too.
base::Result<std::string> text_result(std::string s) {
  return base::Result<std::string>(boost::system::in_place_value, std::move(s));
}

base::Error unsupported_type(std::string_view type) { return error("unsupported key type " + quote(type)); }

constexpr const char* kErrMalformedBlob = "malformed public key";
constexpr const char* kErrNoKey = "no key found";
constexpr const char* kErrEncrypted = "encrypted private keys are not supported";
constexpr const char* kErrMalformedPem = "malformed PEM private key";
constexpr const char* kErrMalformedOpenSsh = "malformed OpenSSH private key";
constexpr const char* kErrKeyMismatch = "public and private keys do not match";

// ---- key types --------------------------------------------------------------------------------------

enum class Kind { ed25519, rsa, ecdsa };

struct Curve {
  std::string_view type;      // the SSH key type
  std::string_view ident;     // the curve identifier inside the blob (RFC 5656 6.1)
  const char* group;          // OpenSSL's group name
  int nid;
  std::size_t field_bytes;    // coordinate size; also bounds r, s and the private scalar
  const char* digest;         // RFC 5656 6.2.1: the hash follows the curve size
};

const std::array<Curve, 3> kCurves = {{
    {key_type::kEcdsaP256, "nistp256", "prime256v1", NID_X9_62_prime256v1, 32, "SHA256"},
    {key_type::kEcdsaP384, "nistp384", "secp384r1", NID_secp384r1, 48, "SHA384"},
    {key_type::kEcdsaP521, "nistp521", "secp521r1", NID_secp521r1, 66, "SHA512"},
}};

const Curve* curve_for_type(std::string_view type) {
  for (const auto& c : kCurves)
    if (c.type == type) return &c;
  return nullptr;
}

std::optional<Kind> kind_of(std::string_view type) {
  if (type == key_type::kEd25519) return Kind::ed25519;
  if (type == key_type::kRsa) return Kind::rsa;
  if (curve_for_type(type)) return Kind::ecdsa;
  return std::nullopt;
}

// Keys the peer can factor give no authentication at all; 1024 bits is the floor that SSH clients and
// servers in use still accept. The ceiling bounds the cost a peer can make one verification take.
constexpr int kMinRsaBits = 1024;
constexpr int kMaxRsaBits = 16384;

// The digest an SSH signature algorithm uses; nullptr for Ed25519, which hashes internally.
const char* digest_for(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256") return "SHA256";
  if (algorithm == "rsa-sha2-512") return "SHA512";
  if (const Curve* c = curve_for_type(algorithm)) return c->digest;
  return nullptr;
}

bool algorithm_allowed(std::string_view key_type, std::string_view algorithm) {
  const auto algs = signature_algorithms_for(key_type);
  return std::find(algs.begin(), algs.end(), algorithm) != algs.end();
}

// ---- building OpenSSL keys --------------------------------------------------------------------------

PkeyPtr pkey_from_params(const char* name, OSSL_PARAM_BLD* bld, int selection) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0)
    return nullptr;
  return PkeyPtr(raw);
}

BnPtr bn_from(std::string_view magnitude, bool secret) {
  BnPtr bn(secret ? BN_secure_new() : BN_new());
  if (!bn || !BN_bin2bn(bytes(magnitude), static_cast<int>(magnitude.size()), bn.get())) return nullptr;
  if (secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// Big-endian magnitude of a parameter of the key; nullopt when the key has none.
std::optional<std::string> bn_param(const EVP_PKEY* pkey, const char* name, std::size_t pad_to = 0) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) <= 0) return std::nullopt;
  BnPtr bn(raw);
  const auto n = static_cast<std::size_t>(BN_num_bytes(bn.get()));
  std::string out(std::max(n, pad_to), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0)
    return std::nullopt;
  return out;
}

const Curve* curve_of(const EVP_PKEY* pkey) {
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) <= 0) return nullptr;
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  for (const auto& c : kCurves)
    if (c.nid == nid) return &c;
  return nullptr;
}

std::string ecdsa_point(std::string_view x, std::string_view y) {
  std::string q = "\x04";  // uncompressed form (SEC 1 2.3.3), the only one SSH peers use
  q.append(x);
  q.append(y);
  return q;
}

// The SSH wire encoding of the public half of a key OpenSSL loaded.
base::Result<std::string> public_blob_of(const EVP_PKEY* pkey) {
  std::string blob;
  wire::Writer w(blob);
  if (EVP_PKEY_is_a(pkey, "ED25519")) {
    std::array<unsigned char, 32> pub;
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) <= 0 || len != pub.size())
      return error("invalid Ed25519 key");
    w.string(key_type::kEd25519);
    w.string(std::string_view(reinterpret_cast<const char*>(pub.data()), len));
    return text_result(std::move(blob));
  }
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    auto n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N);
    auto e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
    if (!n || !e) return error("invalid RSA key");
    w.string(key_type::kRsa);
    w.mpint(*e);
    w.mpint(*n);
    return text_result(std::move(blob));
  }
  if (EVP_PKEY_is_a(pkey, "EC")) {
    const Curve* c = curve_of(pkey);
    if (!c) return error("unsupported ECDSA curve");
    auto x = bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, c->field_bytes);
    auto y = bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, c->field_bytes);
    if (!x || !y || x->size() != c->field_bytes || y->size() != c->field_bytes)
      return error("invalid ECDSA key");
    w.string(c->type);
    w.string(c->ident);
    w.string(ecdsa_point(*x, *y));
    return text_result(std::move(blob));
  }
  const char* name = EVP_PKEY_get0_type_name(pkey);
  return unsupported_type(name ? name : "unknown");
}

// ---- parsing public keys ----------------------------------------------------------------------------

base::Result<PkeyPtr> parse_ed25519_public(wire::Reader& r) {
  auto pub = r.string();
  if (!pub || pub->size() != 32) return error("invalid Ed25519 public key");
  PkeyPtr p(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, bytes(*pub), pub->size()));
  if (!p) return error("invalid Ed25519 public key");
  return p;
}

base::Result<PkeyPtr> parse_rsa_public(wire::Reader& r) {
  auto e = r.mpint();
  auto n = r.mpint();
  if (!e || !n) return error(kErrMalformedBlob);
  // Bound the sizes before any big-number work: the modulus by the ceiling, the exponent by the modulus.
  if (n->size() > kMaxRsaBits / 8 + 1) return error("RSA key is too large");
  if (e->empty() || e->size() > n->size() || (e->back() & 1) == 0 ||
      (e->size() == 1 && static_cast<unsigned char>((*e)[0]) < 3))
    return error("invalid RSA public exponent");
  BnPtr bn_n = bn_from(*n, false), bn_e = bn_from(*e, false);
  if (!bn_n || !bn_e) return error("invalid RSA public key");
  const int bits = BN_num_bits(bn_n.get());
  if (bits > kMaxRsaBits) return error("RSA key is too large");
  if (bits < kMinRsaBits)
    return error("RSA key of " + std::to_string(bits) + " bits is too small (at least " +
                 std::to_string(kMinRsaBits) + " required)");
  if (!BN_is_odd(bn_n.get())) return error("invalid RSA modulus");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return error("invalid RSA public key");
  PkeyPtr p = pkey_from_params("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!p) return error("invalid RSA public key");
  return p;
}

base::Result<PkeyPtr> parse_ecdsa_public(wire::Reader& r, const Curve& c) {
  auto ident = r.string();
  auto q = r.string();
  if (!ident || !q) return error(kErrMalformedBlob);
  if (*ident != c.ident) return error("ECDSA curve " + quote(*ident) + " does not match key type " + quote(c.type));
  if (q->size() != 1 + 2 * c.field_bytes || (*q)[0] != '\x04') return error("invalid ECDSA public key");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q->data(), q->size()))
    return error("invalid ECDSA public key");
  // A point off the curve would invite invalid-curve attacks. Import already refuses one; the check
  // makes that explicit and also refuses the point at infinity. (The full check, which also multiplies
  // by the group order, adds nothing on these prime-order curves.)
  PkeyPtr p = pkey_from_params("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!p) return error("invalid ECDSA public key");
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return error("invalid ECDSA public key");
  return p;
}

// ---- signatures -------------------------------------------------------------------------------------

// RFC 5656 3.1.2: the SSH form is mpint r || mpint s; OpenSSL wants the DER ECDSA-Sig-Value.
std::optional<std::string> ecdsa_der_from_ssh(std::string_view sig, const Curve& c) {
  wire::Reader r(sig);
  auto rr = r.mpint();
  auto ss = r.mpint();
  if (!rr || !ss || !r.empty() || rr->empty() || ss->empty() || rr->size() > c.field_bytes ||
      ss->size() > c.field_bytes)
    return std::nullopt;
  EcdsaSigPtr s(ECDSA_SIG_new());
  BnPtr br = bn_from(*rr, false), bs = bn_from(*ss, false);
  if (!s || !br || !bs || !ECDSA_SIG_set0(s.get(), br.get(), bs.get())) return std::nullopt;
  br.release();  // owned by s now
  bs.release();
  const int len = i2d_ECDSA_SIG(s.get(), nullptr);
  if (len <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(s.get(), &p) != len) return std::nullopt;
  return der;
}

std::optional<std::string> ecdsa_ssh_from_der(std::string_view der) {
  const auto* p = bytes(der);
  EcdsaSigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!s) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* sv = nullptr;
  ECDSA_SIG_get0(s.get(), &r, &sv);
  auto magnitude = [](const BIGNUM* bn) {
    std::string m(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(m.data()));
    return m;
  };
  std::string out;
  wire::Writer w(out);
  w.mpint(magnitude(r));
  w.mpint(magnitude(sv));
  return out;
}

// Sets up ctx to sign or verify with the digest the algorithm names and PKCS#1 v1.5 padding for RSA
// (RFC 8332; OpenSSL would otherwise follow whatever default the key carries).
template <class InitFn>
bool init_signature_ctx(EVP_MD_CTX* ctx, EVP_PKEY* pkey, std::string_view algorithm, InitFn init) {
  EVP_PKEY_CTX* pctx = nullptr;
  if (init(ctx, &pctx, digest_for(algorithm), nullptr, nullptr, pkey, nullptr) <= 0) return false;
  if (EVP_PKEY_is_a(pkey, "RSA") && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return false;
  return true;
}

// ---- PEM --------------------------------------------------------------------------------------------

struct PemBlock {
  std::string_view label;
  std::string_view text;  // from "-----BEGIN" to the end of the "-----END ...-----" marker
  std::string_view body;  // between the two marker lines (headers and base64)
};

// The first PEM block whose label ends in "PRIVATE KEY".
base::Result<PemBlock> find_private_key_block(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    if (pos != 0 && pem[pos - 1] != '\n') {
      pos += kBegin.size();
      continue;
    }
    const std::size_t label_start = pos + kBegin.size();
    const std::size_t eol = pem.find('\n', label_start);
    std::string_view line = pem.substr(label_start, eol == std::string_view::npos ? eol : eol - label_start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (!line.ends_with(kDashes) || eol == std::string_view::npos) {
      pos = label_start;
      continue;
    }
    const std::string_view label = line.substr(0, line.size() - kDashes.size());
    if (!label.ends_with("PRIVATE KEY")) {
      pos = label_start;
      continue;
    }
    const std::string end_marker = "-----END " + std::string(label) + "-----";
    const std::size_t end = pem.find(end_marker, eol);
    if (end == std::string_view::npos) return error(kErrMalformedPem);
    return PemBlock{label, pem.substr(pos, end + end_marker.size() - pos), pem.substr(eol + 1, end - eol - 1)};
  }
  return error(kErrNoKey);
}

// No passphrase is ever available: OpenSSL must fail rather than prompt on the terminal.
int refuse_passphrase(char*, int, int, void*) { return -1; }

// ---- OpenSSH private-key format ---------------------------------------------------------------------

constexpr std::string_view kOpenSshMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kOpenSshBlock = 8;  // the cipher block size of "none"
constexpr std::size_t kPemLineLength = 70;

base::Result<PkeyPtr> openssh_ed25519(wire::Reader& r) {
  auto pub = r.string();
  auto priv = r.string();  // seed || public key (the RFC 8032 private key and its public half)
  if (!pub || !priv || pub->size() != 32 || priv->size() != 64) return error(kErrMalformedOpenSsh);
  if (priv->substr(32) != *pub) return error(kErrKeyMismatch);
  PkeyPtr p(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, bytes(*priv), 32));
  if (!p) return error("invalid Ed25519 private key");
  return p;
}

base::Result<PkeyPtr> openssh_rsa(wire::Reader& r) {
  auto n = r.mpint();
  auto e = r.mpint();
  auto d = r.mpint();
  auto iqmp = r.mpint();
  auto p = r.mpint();
  auto q = r.mpint();
  if (!r.ok()) return error(kErrMalformedOpenSsh);
  if (n->size() > kMaxRsaBits / 8) return error("RSA key is too large");
  BnPtr bn_n = bn_from(*n, false), bn_e = bn_from(*e, false), bn_d = bn_from(*d, true),
        bn_iqmp = bn_from(*iqmp, true), bn_p = bn_from(*p, true), bn_q = bn_from(*q, true);
  BnPtr dmp1(BN_secure_new()), dmq1(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!bn_n || !bn_e || !bn_d || !bn_iqmp || !bn_p || !bn_q || !dmp1 || !dmq1 || !p1 || !q1 || !ctx)
    return error("invalid RSA private key");
  // The file carries no CRT exponents; derive d mod (p-1) and d mod (q-1) so signing can use them.
  if (BN_is_zero(bn_p.get()) || BN_is_zero(bn_q.get()) || !BN_sub(p1.get(), bn_p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), bn_q.get(), BN_value_one()) || BN_is_zero(p1.get()) || BN_is_zero(q1.get()) ||
      !BN_mod(dmp1.get(), bn_d.get(), p1.get(), ctx.get()) || !BN_mod(dmq1.get(), bn_d.get(), q1.get(), ctx.get()))
    return error("invalid RSA private key");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp.get()))
    return error("invalid RSA private key");
  PkeyPtr key = pkey_from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return error("invalid RSA private key");
  return key;
}

base::Result<PkeyPtr> openssh_ecdsa(wire::Reader& r, const Curve& c) {
  auto ident = r.string();
  auto q = r.string();
  auto d = r.mpint();
  if (!r.ok()) return error(kErrMalformedOpenSsh);
  if (*ident != c.ident || q->size() != 1 + 2 * c.field_bytes || (*q)[0] != '\x04' || d->empty() ||
      d->size() > c.field_bytes)
    return error("invalid ECDSA private key");
  BnPtr bn_d = bn_from(*d, true);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_d || !bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, c.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, q->data(), q->size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn_d.get()))
    return error("invalid ECDSA private key");
  PkeyPtr key = pkey_from_params("EC", bld.get(), EVP_PKEY_KEYPAIR);
  if (!key) return error("invalid ECDSA private key");
  return key;
}

struct OpenSshKey {
  PkeyPtr pkey;
  std::string public_blob;
};

// The unencrypted OpenSSH private-key container:
//   "openssh-key-v1\0" string(cipher) string(kdf) string(kdf options) uint32(number of keys)
//   string(public key) string(private section)
// and the private section:
//   uint32(check) uint32(check) string(key type) <key fields> string(comment) padding 1, 2, 3, ...
base::Result<OpenSshKey> parse_openssh(std::string_view data) {
  if (!data.starts_with(kOpenSshMagic)) return error(kErrMalformedOpenSsh);
  wire::Reader r(data.substr(kOpenSshMagic.size()));
  auto cipher = r.string();
  auto kdf = r.string();
  auto kdf_options = r.string();
  auto count = r.uint32();
  if (!r.ok()) return error(kErrMalformedOpenSsh);
  if (*cipher != "none") return error(kErrEncrypted);
  if (*kdf != "none" || !kdf_options->empty()) return error(kErrMalformedOpenSsh);
  if (*count != 1)
    return error("OpenSSH private key file holds " + std::to_string(*count) + " keys; exactly one is supported");
  auto public_blob = r.string();
  auto section = r.string();
  if (!r.ok() || !r.empty()) return error(kErrMalformedOpenSsh);
  auto pub = PublicKey::parse_blob(*public_blob);
  if (!pub) return pub.error();

  if (section->size() % kOpenSshBlock != 0) return error(kErrMalformedOpenSsh);
  wire::Reader s(*section);
  auto check1 = s.uint32();
  auto check2 = s.uint32();
  if (!s.ok()) return error(kErrMalformedOpenSsh);
  // With a cipher these detect a wrong passphrase; unencrypted, a mismatch means a damaged file.
  if (*check1 != *check2) return error("OpenSSH private key check-ints do not match");
  auto type = s.string();
  if (!type) return error(kErrMalformedOpenSsh);
  if (*type != pub->type()) return error(kErrKeyMismatch);

  base::Result<PkeyPtr> key = error(kErrMalformedOpenSsh);
  switch (*kind_of(*type)) {
    case Kind::ed25519: key = openssh_ed25519(s); break;
    case Kind::rsa: key = openssh_rsa(s); break;
    case Kind::ecdsa: key = openssh_ecdsa(s, *curve_for_type(*type)); break;
  }
  if (!key) return key.error();
  auto comment = s.string();
  if (!comment) return error(kErrMalformedOpenSsh);
  // The padding is 1, 2, 3, ... up to the block size: anything else means the section was cut or
  // misparsed.
  const std::string_view padding = s.rest();
  if (padding.size() >= kOpenSshBlock) return error(kErrMalformedOpenSsh);
  for (std::size_t i = 0; i < padding.size(); ++i)
    if (static_cast<unsigned char>(padding[i]) != i + 1) return error(kErrMalformedOpenSsh);
  return OpenSshKey{std::move(*key), std::string(*public_blob)};
}

// The PEM body without line breaks, decoded.
std::optional<std::string> decode_pem_body(std::string_view body) {
  SecretString compact;
  compact.str().reserve(body.size());
  for (char c : body)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.str().push_back(c);
  return base64_decode(compact.str());
}

}  // namespace

// ---- PublicKey --------------------------------------------------------------------------------------

base::Result<PublicKey> PublicKey::parse_blob(std::string_view blob) {
  OpenSslErrorScope scope;
  wire::Reader r(blob);
  auto type = r.string();
  if (!type) return error(kErrMalformedBlob);
  auto kind = kind_of(*type);
  if (!kind) return unsupported_type(*type);
  base::Result<PkeyPtr> pkey = error(kErrMalformedBlob);
  switch (*kind) {
    case Kind::ed25519: pkey = parse_ed25519_public(r); break;
    case Kind::rsa: pkey = parse_rsa_public(r); break;
    case Kind::ecdsa: pkey = parse_ecdsa_public(r, *curve_for_type(*type)); break;
  }
  if (!pkey) return pkey.error();
  // Trailing bytes would give one key many blobs, hence many fingerprints.
  if (!r.ok() || !r.empty()) return error(kErrMalformedBlob);
  PublicKey k;
  k.type_ = std::string(*type);
  k.blob_ = std::string(blob);
  k.pkey_ = share(std::move(*pkey));
  return k;
}

bool PublicKey::usual_verify_cost() const {
  if (!pkey_ || !EVP_PKEY_is_a(pkey_.get(), "RSA")) return true;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_E, &e) <= 0) return false;
  const bool ok = BN_num_bits(e) <= 32;
  BN_free(e);
  return ok;
}

std::string PublicKey::fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blob_.data(), blob_.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return "SHA256:" + base64_encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string PublicKey::authorized_key() const { return type_ + " " + base64_encode(blob_) + "\n"; }

bool PublicKey::verify(std::string_view algorithm, std::string_view data, std::string_view signature_blob) const {
  if (!pkey_ || !algorithm_allowed(type_, algorithm)) return false;
  wire::Reader r(signature_blob);
  auto name = r.string();
  auto sig = r.string();
  if (!r.ok() || !r.empty() || *name != algorithm) return false;

  OpenSslErrorScope scope;
  std::string converted;
  std::string_view raw = *sig;
  if (const Curve* c = curve_for_type(type_)) {
    auto der = ecdsa_der_from_ssh(raw, *c);
    if (!der) return false;
    converted = std::move(*der);
    raw = converted;
  } else if (type_ == key_type::kRsa) {
    // RFC 8332 asks for a signature as long as the modulus; some signers drop leading zero bytes, which
    // does not change the integer, so restore them rather than refuse.
    const auto modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(pkey_.get()));
    if (raw.empty() || raw.size() > modulus_bytes) return false;
    if (raw.size() < modulus_bytes) {
      converted.assign(modulus_bytes - raw.size(), '\0');
      converted.append(raw);
      raw = converted;
    }
  } else if (raw.size() != 64) {  // Ed25519
    return false;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !init_signature_ctx(ctx.get(), pkey_.get(), algorithm, EVP_DigestVerifyInit_ex)) return false;
  return EVP_DigestVerify(ctx.get(), bytes(raw), raw.size(), bytes(data), data.size()) == 1;
}

std::vector<std::string> signature_algorithms_for(std::string_view key_type) {
  if (key_type == key_type::kRsa) return {"rsa-sha2-512", "rsa-sha2-256"};
  if (key_type == key_type::kEd25519 || curve_for_type(key_type)) return {std::string(key_type)};
  return {};
}

// ---- PrivateKey -------------------------------------------------------------------------------------

struct PrivateKey::State {
  PkeyPtr pkey;
  PublicKey pub;
};

base::Result<PrivateKey> PrivateKey::from_native(EVP_PKEY* owned) {
  PkeyPtr pkey(owned);
  auto blob = public_blob_of(pkey.get());
  if (!blob) return blob.error();
  auto pub = PublicKey::parse_blob(*blob);
  if (!pub) return pub.error();
  auto state = std::make_shared<State>();
  state->pkey = std::move(pkey);
  state->pub = std::move(*pub);
  PrivateKey key(std::move(state));
  // A key file whose halves disagree would only show up as failed handshakes; find out now.
  static constexpr std::string_view kProbe = "ssh key consistency check";
  const std::string alg = signature_algorithms_for(key.public_key().type()).front();
  auto sig = key.sign(alg, kProbe);
  if (!sig || !key.public_key().verify(alg, kProbe, *sig)) return error(kErrKeyMismatch);
  return key;
}

base::Result<PrivateKey> PrivateKey::parse(std::string_view pem) {
  OpenSslErrorScope scope;
  auto block = find_private_key_block(pem);
  if (!block) return block.error();

  if (block->label == "OPENSSH PRIVATE KEY") {
    auto decoded = decode_pem_body(block->body);
    if (!decoded) return error(kErrMalformedOpenSsh);
    SecretString data(std::move(*decoded));
    auto parsed = parse_openssh(data.str());
    if (!parsed) return parsed.error();
    auto key = from_native(parsed->pkey.release());
    if (!key) return key.error();
    if (key->public_key().blob() != parsed->public_blob) return error(kErrKeyMismatch);
    return key;
  }
  if (block->label == "ENCRYPTED PRIVATE KEY") return error(kErrEncrypted);
  if (block->label != "PRIVATE KEY" && block->label != "RSA PRIVATE KEY" && block->label != "EC PRIVATE KEY")
    return unsupported_type(block->label);
  // RFC 1421 headers mark the legacy OpenSSL encryption of PKCS#1 and SEC 1 keys.
  if (block->body.find("Proc-Type:") != std::string_view::npos &&
      block->body.find("ENCRYPTED") != std::string_view::npos)
    return error(kErrEncrypted);

  BioPtr bio(BIO_new_mem_buf(block->text.data(), static_cast<int>(block->text.size())));
  if (!bio) return error(kErrMalformedPem);
  EVP_PKEY* raw = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, refuse_passphrase, nullptr, nullptr, nullptr);
  if (!raw) return error(kErrMalformedPem);
  return from_native(raw);
}

base::Result<PrivateKey> PrivateKey::generate_ed25519() {
  OpenSslErrorScope scope;
  // The default generator is seeded from the operating system's random source.
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) return error("cannot generate an Ed25519 key");
  return from_native(raw);
}

const PublicKey& PrivateKey::public_key() const { return state_->pub; }
EVP_PKEY* PrivateKey::native() const { return state_->pkey.get(); }

base::Result<std::string> PrivateKey::sign(std::string_view algorithm, std::string_view data) const {
  const PublicKey& pub = public_key();
  if (!algorithm_allowed(pub.type(), algorithm))
    return error("signature algorithm " + quote(algorithm) + " cannot be used with a " + pub.type() + " key");
  OpenSslErrorScope scope;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || !init_signature_ctx(ctx.get(), state_->pkey.get(), algorithm, EVP_DigestSignInit_ex))
    return error("signing failed");
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1) return error("signing failed");
  std::string raw(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &len, bytes(data), data.size()) != 1)
    return error("signing failed");
  raw.resize(len);
  if (curve_for_type(pub.type())) {
    auto ssh_form = ecdsa_ssh_from_der(raw);
    if (!ssh_form) return error("signing failed");
    raw = std::move(*ssh_form);
  } else if (pub.type() == key_type::kRsa) {
    // Left-pad to the modulus length as RFC 8332 requires.
    const auto modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(state_->pkey.get()));
    if (raw.size() < modulus_bytes) raw.insert(0, modulus_bytes - raw.size(), '\0');
  }
  std::string out;
  out.reserve(8 + algorithm.size() + raw.size());
  wire::Writer w(out);
  w.string(algorithm);
  w.string(raw);
  return text_result(std::move(out));
}

base::Result<std::string> PrivateKey::marshal_openssh(std::string_view comment) const {
  OpenSslErrorScope scope;
  const PublicKey& pub = public_key();
  const EVP_PKEY* pkey = state_->pkey.get();

  // Reserved up front so that no reallocation leaves copies of the key behind.
  SecretString section;
  section.str().reserve(64 + 8 * pub.blob().size() + comment.size());
  wire::Writer s(section.str());
  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) return error("random source failed");
  s.uint32(check);
  s.uint32(check);
  s.string(pub.type());
  switch (*kind_of(pub.type())) {
    case Kind::ed25519: {
      SecretString priv(std::string(64, '\0'));
      std::size_t seed_len = 32, pub_len = 32;
      auto* p = reinterpret_cast<unsigned char*>(priv.str().data());
      if (EVP_PKEY_get_raw_private_key(pkey, p, &seed_len) <= 0 || seed_len != 32 ||
          EVP_PKEY_get_raw_public_key(pkey, p + 32, &pub_len) <= 0 || pub_len != 32)
        return error("cannot export the Ed25519 key");
      s.string(std::string_view(priv.str()).substr(32));
      s.string(priv.str());
      break;
    }
    case Kind::rsa: {
      const char* names[] = {OSSL_PKEY_PARAM_RSA_N,            OSSL_PKEY_PARAM_RSA_E,       OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
      for (const char* name : names) {
        auto value = bn_param(pkey, name);
        if (!value) return error("cannot export the RSA key (it lacks its prime factors)");
        SecretString v(std::move(*value));
        s.mpint(v.str());
      }
      break;
    }
    case Kind::ecdsa: {
      // The curve identifier and point are the blob's own fields after the type.
      wire::Reader b(pub.blob());
      b.string();
      auto ident = b.string();
      auto q = b.string();
      auto d = bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!ident || !q || !d) return error("cannot export the ECDSA key");
      SecretString dv(std::move(*d));
      s.string(*ident);
      s.string(*q);
      s.mpint(dv.str());
      break;
    }
  }
  s.string(comment);
  for (std::uint8_t pad = 1; section.str().size() % kOpenSshBlock != 0; ++pad) s.byte(pad);

  SecretString container;
  container.str().reserve(64 + pub.blob().size() + section.str().size());
  wire::Writer w(container.str());
  w.raw(kOpenSshMagic);
  w.string("none");  // cipher
  w.string("none");  // kdf
  w.string("");      // kdf options
  w.uint32(1);
  w.string(pub.blob());
  w.string(section.str());

  SecretString body(base64_encode(container.str()));
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
  std::string out;
  out.reserve(kBegin.size() + kEnd.size() + body.str().size() + body.str().size() / kPemLineLength + 1);
  out.append(kBegin);
  for (std::size_t i = 0; i < body.str().size(); i += kPemLineLength) {
    out.append(std::string_view(body.str()).substr(i, kPemLineLength));
    out.push_back('\n');
  }
  out.append(kEnd);
  return text_result(std::move(out));
}

// ---- authorized_keys --------------------------------------------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The next blank-separated field; s keeps what follows it.
std::string_view next_field(std::string_view& s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size() && !is_blank(s[n])) ++n;
  auto field = s.substr(0, n);
  s.remove_prefix(n);
  return field;
}

// Whether a line starts with the key type rather than options. Option names never look like key types;
// the blob check also recognises key types we do not know, so they are reported as unsupported instead
// of being misread as options.
bool starts_with_key_type(std::string_view first, std::string_view rest) {
  for (std::string_view prefix : {"ssh-", "ecdsa-sha2-", "sk-"})
    if (first.starts_with(prefix)) return true;
  auto blob = base64_decode(next_field(rest));
  if (!blob) return false;
  wire::Reader r(*blob);
  auto type = r.string();
  return type && *type == first;
}

// Splits the options field at commas outside double quotes; inside quotes \" is a literal quote.
// line keeps what follows the options.
base::Result<std::vector<std::string>> parse_options(std::string_view& line) {
  std::vector<std::string> options;
  bool quoted = false;
  std::size_t start = 0, i = 0;
  auto add = [&](std::size_t end) {
    if (end == start) return false;
    options.emplace_back(line.substr(start, end - start));
    return true;
  };
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      if (!add(i)) return error("malformed key options");
      start = i + 1;
    } else if (is_blank(c)) {
      break;
    }
  }
  if (quoted) return error("unterminated quoted string in key options");
  if (!add(i)) return error("malformed key options");
  line.remove_prefix(i);
  return options;
}

}  // namespace

base::Result<AuthorizedKey> parse_authorized_key(std::string_view line) {
  line = trim(line);
  AuthorizedKey entry;
  {
    std::string_view rest = line;
    const std::string_view first = next_field(rest);
    if (first.empty()) return error(kErrNoKey);
    if (!starts_with_key_type(first, rest)) {
      auto options = parse_options(line);
      if (!options) return options.error();
      entry.options = std::move(*options);
    }
  }
  const std::string_view type = next_field(line);
  const std::string_view encoded = next_field(line);
  if (type.empty()) return error(kErrNoKey);
  if (encoded.empty()) return error("missing key data after " + quote(type));
  auto blob = base64_decode(encoded);
  if (!blob) return error("invalid base64 key data");
  auto key = PublicKey::parse_blob(*blob);
  if (!key) return key.error();
  if (key->type() != type)
    return error("key type " + quote(type) + " does not match the key data (" + quote(key->type()) + ")");
  entry.key = std::move(*key);
  entry.comment = std::string(trim(line));
  return entry;
}

}  // namespace ssh
