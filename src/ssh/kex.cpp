/*
 * Works through the server's half of an SSH key exchange, from reading a KEXINIT to cutting the
 * session keys. negotiate compares two parsed KEXINITs and yields algorithm names, find_kex turns
 * the key exchange name into a KexMethod, and kex_server_reply uses that method to agree on a
 * secret, hash the transcript, sign the hash and build the reply. derive_session_keys then needs
 * the secret and hash that came with the reply. No state is kept between calls, so the caller
 * carries each result, and the raw KEXINIT payloads, to the next step. From the agreement onwards
 * the shared secret travels mpint-encoded, and both the exchange hash and the key derivation take
 * it in that form.
 */
#include "ssh/kex.h"

#include "ssh/cipher.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

namespace ssh {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so each early error return below releases
// whatever was already created.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The dh flag selects mpint encoding for the public values, in the init message, the hash and the
// reply alike, so it has to be true exactly for the modp groups. digest() and kex_agree() switch
// on the group, so a new group needs a case in both.
constexpr KexMethod kMethods[] = {
    {"curve25519-sha256", KexGroup::x25519, "SHA256", false},
    {"curve25519-sha256@libssh.org", KexGroup::x25519, "SHA256", false},
    {"ecdh-sha2-nistp256", KexGroup::nistp256, "SHA256", false},
    {"ecdh-sha2-nistp384", KexGroup::nistp384, "SHA384", false},
    {"ecdh-sha2-nistp521", KexGroup::nistp521, "SHA512", false},
    {"diffie-hellman-group16-sha512", KexGroup::modp4096, "SHA512", true},
    {"diffie-hellman-group14-sha256", KexGroup::modp2048, "SHA256", true},
};

// Each name here needs a row in kMethods: a name without one could be negotiated, but find_kex
// would then return nullptr. negotiate walks the client's list, so in the server's list only
// membership and the first entry, which decides whether a guess was right, have an effect.
constexpr std::string_view kDefaultKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";

// Picks the digest by group rather than by the hash string in the table row, so the two have to be
// kept in agreement.
const EVP_MD* digest(const KexMethod& m) {
  switch (m.group) {
    case KexGroup::x25519:
    case KexGroup::nistp256:
    case KexGroup::modp2048:
      return EVP_sha256();
    case KexGroup::nistp384:
      return EVP_sha384();
    case KexGroup::nistp521:
    case KexGroup::modp4096:
      return EVP_sha512();
  }
  return EVP_sha256();
}

// Incremental hashing over SSH-encoded fields, without building the whole input in memory.
class Hasher {
 public:
  // The context is single-use: feed the fields in order, call finish once, and create a new Hasher
  // for the next digest.
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), md, nullptr); }
  void raw(std::string_view s) { EVP_DigestUpdate(ctx_.get(), s.data(), s.size()); }
  void string(std::string_view s) {
    // SSH strings carry a 32-bit big-endian length. A size of 300 (0x12C) is hashed as 00 00 01 2C
    // before the bytes themselves, which keeps adjacent fields from running into each other.
    std::uint8_t len[4] = {static_cast<std::uint8_t>(s.size() >> 24), static_cast<std::uint8_t>(s.size() >> 16),
                           static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
    EVP_DigestUpdate(ctx_.get(), len, 4);
    raw(s);
  }
  // Takes a bare magnitude and encodes it first. A value that is already mpint-encoded, such as
  // the shared secret, goes through raw instead, or it would get a second length prefix.
  void mpint(std::string_view magnitude) {
    std::string enc;
    wire::Writer(enc).mpint(magnitude);
    raw(enc);
  }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    // n is the length actually written, for example 32 for SHA-256, while the buffer has room for
    // the largest digest.
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// Empty names (a trailing or doubled comma, as Debian 12's libssh sends by default) are skipped, as
// OpenSSH does; a name with anything but printable ASCII in it is malformed.
base::Result<std::vector<std::string>> read_names(wire::Reader& r, std::string_view what) {
  auto list = r.string();
  if (!list) return base::Error("malformed " + std::string(what) + " name-list");
  std::vector<std::string> names;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    // Without a further comma, rest becomes empty and the loop ends after this name. For "a,,b"
    // the names seen are "a", "" and "b".
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name.empty()) continue;
    for (const char c : name) {
      // Both halves are needed because char may be signed or not: bytes from 0x80 up are negative
      // and caught by the first test when it is signed, and caught by the second when it is
      // unsigned. The bounds also refuse space and DEL.
      if (c <= ' ' || c >= 0x7f) return base::Error("malformed " + std::string(what) + " name-list");
    }
    // Checked before adding, so 512 names are accepted and the 513th is refused. Skipped empty
    // names do not count towards the limit.
    if (names.size() == kMaxKexInitNames) return base::Error("too many names in " + std::string(what));
    names.emplace_back(name);
  }
  return names;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The first name of the client's list that is also on ours.
const std::string* first_common(const std::vector<std::string>& client, const std::vector<std::string>& server) {
  for (const auto& c : client) {
    if (contains(server, c)) return &c;
  }
  return nullptr;
}

// These markers sit among the real kex names. If both sides listed the same one, negotiate would
// otherwise pick it as the key exchange algorithm.
bool is_pseudo_kex(std::string_view name) {
  return name == kStrictKexClient || name == kStrictKexServer || name == kExtInfoClient ||
         name == "ext-info-s";
}

// Computes the raw shared secret from our private key and the peer's public key. Both pointers are
// borrowed, and the caller still frees them.
base::Result<std::string> derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  std::size_t len = 0;
  // With a null output buffer, EVP_PKEY_derive only reports the size needed; the second call below
  // writes the secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    return base::Error("invalid peer public value");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) {
    return base::Error("invalid peer public value");
  }
  // The second call sets len to the bytes actually written, which may be fewer than the size first
  // reported, so the surplus is cut off.
  out.resize(len);
  // base::Error is built from strings too, so the tag states that this string is the value and not
  // an error.
  return {boost::system::in_place_value, std::move(out)};
}

std::string mpint_encode(std::string_view magnitude) {
  std::string out;
  wire::Writer(out).mpint(magnitude);
  return out;
}

base::Result<KexAgreement> agree_x25519(std::string_view peer_public) {
  // This check must come before the key is built, because the raw key call below is told to read
  // 32 bytes whatever the view's size.
  if (peer_public.size() != 32) return base::Error("curve25519 public value must be 32 bytes");
  Pkey ours(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(peer_public.data()), 32));
  if (!ours || !peer) return base::Error("curve25519 key generation failed");
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(ours.get(), pub, &pub_len) <= 0) return base::Error("curve25519 public key");
  auto secret = derive(ours.get(), peer.get());
  if (!secret) return secret.error();
  // A low-order peer point yields zero whatever our key is: the "secret" would be known to anyone.
  if (std::all_of(secret->begin(), secret->end(), [](char c) { return c == 0; })) {
    return base::Error("curve25519 shared secret is zero");
  }
  // The 32 secret bytes are read as one big-endian number and encoded as an mpint, while our
  // public value stays a plain octet string.
  return KexAgreement{std::string(reinterpret_cast<const char*>(pub), pub_len), mpint_encode(*secret)};
}

// field_bytes is the size of one coordinate and has to match the curve. P-256 uses 32, so a point
// is 1 + 2 * 32 = 65 bytes; P-521 needs 66, as 521 bits do not fit in 65 bytes, giving 133.
base::Result<KexAgreement> agree_ecdh(const char* curve, std::size_t field_bytes, std::string_view peer_public) {
  // Uncompressed points only (0x04 || X || Y), as every SSH client sends them.
  if (peer_public.size() != 1 + 2 * field_bytes || peer_public[0] != 0x04) {
    return base::Error("malformed ECDH public point");
  }
  Pkey ours(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!ours) return base::Error("ECDH key generation failed");
  // The params point at the caller's bytes without copying them, so peer_public has to outlive the
  // fromdata call. A size of 0 makes OpenSSL measure the curve name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peer_public.data()),
                                        peer_public.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_peer = nullptr;
  if (!fctx || EVP_PKEY_fromdata_init(fctx.get()) <= 0 ||
      EVP_PKEY_fromdata(fctx.get(), &raw_peer, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return base::Error("ECDH public point is not on the curve");
  }
  Pkey peer(raw_peer);
  // Off-curve and infinity points would leak bits of our ephemeral key (invalid-curve attacks).
  PkeyCtx cctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!cctx || EVP_PKEY_public_check(cctx.get()) <= 0) return base::Error("ECDH public point is not on the curve");

  std::string pub(1 + 2 * field_bytes, '\0');
  std::size_t pub_len = 0;
  if (EVP_PKEY_get_octet_string_param(ours.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(pub.data()), pub.size(), &pub_len) <= 0) {
    return base::Error("ECDH public key");
  }
  // pub_len is what OpenSSL wrote; the string has to be exactly that long because it is both
  // hashed and sent.
  pub.resize(pub_len);
  auto secret = derive(ours.get(), peer.get());
  if (!secret) return secret.error();
  return KexAgreement{std::move(pub), mpint_encode(*secret)};
}

// group and prime must describe the same group: the prime serves only the range check, while
// OpenSSL generates our key from the group name. peer_magnitude is e as big-endian bytes.
base::Result<KexAgreement> agree_dh(const char* group, BIGNUM* (*prime)(BIGNUM*), std::string_view peer_magnitude) {
  Bn p(prime(nullptr));
  Bn e(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_magnitude.data()),
                 static_cast<int>(peer_magnitude.size()), nullptr));
  Bn p_minus_1(BN_dup(p.get()));
  if (!p || !e || !p_minus_1 || !BN_sub_word(p_minus_1.get(), 1)) return base::Error("DH setup failed");
  // e = 1 or p-1 pins the shared secret to 1 or +-1; anything outside [2, p-2] is not in the group.
  if (BN_cmp(e.get(), BN_value_one()) <= 0 || BN_cmp(e.get(), p_minus_1.get()) >= 0) {
    return base::Error("DH public value out of range");
  }

  PkeyCtx gctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  OSSL_PARAM gparams[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
                          OSSL_PARAM_construct_end()};
  EVP_PKEY* raw_ours = nullptr;
  if (!gctx || EVP_PKEY_keygen_init(gctx.get()) <= 0 || EVP_PKEY_CTX_set_params(gctx.get(), gparams) <= 0 ||
      EVP_PKEY_generate(gctx.get(), &raw_ours) <= 0) {
    return base::Error("DH key generation failed");
  }
  Pkey ours(raw_ours);

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps a reference to e rather than a copy, so e has to stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, e.get())) {
    return base::Error("DH setup failed");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> pparams(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* raw_peer = nullptr;
  if (!pparams || !fctx || EVP_PKEY_fromdata_init(fctx.get()) <= 0 ||
      EVP_PKEY_fromdata(fctx.get(), &raw_peer, EVP_PKEY_PUBLIC_KEY, pparams.get()) <= 0) {
    return base::Error("invalid DH public value");
  }
  Pkey peer(raw_peer);

  BIGNUM* raw_f = nullptr;
  // As raw_f starts out null, OpenSSL allocates the number, and f takes ownership of it.
  if (EVP_PKEY_get_bn_param(ours.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw_f) <= 0) return base::Error("DH public key");
  Bn f(raw_f);
  // BN_num_bytes gives the length without leading zeros, so BN_bn2bin fills the string exactly.
  // The result is a bare magnitude; the mpint encoding is added when f is hashed and when it is
  // sent.
  std::string f_bytes(static_cast<std::size_t>(BN_num_bytes(f.get())), '\0');
  BN_bn2bin(f.get(), reinterpret_cast<unsigned char*>(f_bytes.data()));

  auto secret = derive(ours.get(), peer.get());
  if (!secret) return secret.error();
  return KexAgreement{std::move(f_bytes), mpint_encode(*secret)};
}

}  // namespace

base::Result<KexInit> KexInit::parse(std::string_view payload) {
  wire::Reader r(payload);
  auto type = r.byte();
  if (!type || *type != msg::kKexInit) return base::Error("not a KEXINIT message");
  // The cookie has a fixed size and no length prefix. Reading exactly 16 bytes is what lets the
  // copy below fit k.cookie.
  auto cookie = r.raw(16);
  if (!cookie) return base::Error("truncated KEXINIT");
  KexInit k;
  std::copy(cookie->begin(), cookie->end(), k.cookie.begin());
  struct Field {
    std::vector<std::string>* list;
    std::string_view what;
  };
  // The order is the wire order, since each read continues where the last one stopped. encode
  // writes the lists in the same order, so change both together.
  const Field fields[] = {{&k.kex, "kex"},
                          {&k.host_key, "host key"},
                          {&k.cipher_c2s, "cipher"},
                          {&k.cipher_s2c, "cipher"},
                          {&k.mac_c2s, "MAC"},
                          {&k.mac_s2c, "MAC"},
                          {&k.compression_c2s, "compression"},
                          {&k.compression_s2c, "compression"},
                          {&k.language_c2s, "language"},
                          {&k.language_s2c, "language"}};
  for (const auto& f : fields) {
    auto names = read_names(r, f.what);
    if (!names) return base::Error::wrap("KEXINIT", names.error());
    *f.list = std::move(*names);
  }
  auto follows = r.boolean();
  auto reserved = r.uint32();
  if (!follows || !reserved) return base::Error("truncated KEXINIT");
  // Data after the reserved field means the two sides could disagree on what the message says, so
  // it is refused rather than ignored.
  if (!r.empty()) return base::Error("trailing bytes after KEXINIT");
  k.first_kex_follows = *follows;
  k.reserved = *reserved;
  return k;
}

// Use this for a KEXINIT we build ourselves. For a received one, hash the original payload: parse
// drops empty names, so "a,,b" would come back as "a,b" and change the exchange hash.
std::string KexInit::encode() const {
  std::string out;
  out.reserve(1024);
  wire::Writer w(out);
  w.byte(msg::kKexInit);
  w.raw(std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
  for (const auto* list : {&kex, &host_key, &cipher_c2s, &cipher_s2c, &mac_c2s, &mac_s2c, &compression_c2s,
                           &compression_s2c, &language_c2s, &language_s2c}) {
    w.name_list(*list);
  }
  w.boolean(first_kex_follows);
  w.uint32(reserved);
  return out;
}

base::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server) {
  Negotiated n;
  // Each side announces strict mode with its own marker, so the client's is looked up only in the
  // client's list and the server's only in the server's.
  n.strict_kex = contains(client.kex, kStrictKexClient) && contains(server.kex, kStrictKexServer);
  n.ext_info = contains(client.kex, kExtInfoClient);

  const std::string* kex = nullptr;
  for (const auto& c : client.kex) {
    if (!is_pseudo_kex(c) && contains(server.kex, c)) {
      kex = &c;
      break;
    }
  }
  if (!kex) return base::Error("no common key exchange algorithm");
  const auto* host_key = first_common(client.host_key, server.host_key);
  if (!host_key) return base::Error("no common host key algorithm");
  const auto* cipher_c2s = first_common(client.cipher_c2s, server.cipher_c2s);
  const auto* cipher_s2c = first_common(client.cipher_s2c, server.cipher_s2c);
  if (!cipher_c2s || !cipher_s2c) return base::Error("no common cipher");
  // The names are copied, so the result does not depend on either KexInit staying alive.
  n.kex = *kex;
  n.host_key = *host_key;
  n.cipher_c2s = *cipher_c2s;
  n.cipher_s2c = *cipher_s2c;

  struct Dir {
    const std::string& cipher;
    const std::vector<std::string>& client_macs;
    const std::vector<std::string>& server_macs;
    std::string& out;
  };
  // Dir holds references into n, so the ciphers have to be stored in n before this loop, and d.out
  // writes straight to the result. Each direction is settled separately: one may use an AEAD while
  // the other still needs a MAC.
  for (Dir d : {Dir{n.cipher_c2s, client.mac_c2s, server.mac_c2s, n.mac_c2s},
                Dir{n.cipher_s2c, client.mac_s2c, server.mac_s2c, n.mac_s2c}}) {
    const CipherInfo* info = find_cipher(d.cipher);
    // An AEAD cipher needs no common MAC, so disjoint MAC lists are no error in this direction and
    // the MAC name stays empty.
    if (info && info->aead) continue;
    const auto* mac = first_common(d.client_macs, d.server_macs);
    if (!mac) return base::Error("no common MAC algorithm");
    d.out = *mac;
  }
  // Compression has to overlap in both directions, but the chosen name is not recorded in the
  // result.
  if (!first_common(client.compression_c2s, server.compression_c2s) ||
      !first_common(client.compression_s2c, server.compression_s2c)) {
    return base::Error("no common compression algorithm");
  }

  // A guess is right only when both sides put the same kex and host key algorithms first.
  if (client.first_kex_follows) {
    const bool kex_right = !client.kex.empty() && !server.kex.empty() && client.kex.front() == server.kex.front();
    const bool host_key_right = !client.host_key.empty() && !server.host_key.empty() &&
                                client.host_key.front() == server.host_key.front();
    // If the key exchange names match but the first host key algorithms differ, the guess still
    // counts as wrong, even when negotiation ends up on the guessed key exchange. An empty list on
    // either side also makes it wrong.
    n.ignore_guess = !(kex_right && host_key_right);
  }
  return n;
}

const KexMethod* find_kex(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::string_view default_kex_algorithms() { return kDefaultKex; }

base::Result<KexAgreement> kex_agree(const KexMethod& method, std::string_view peer_public) {
  switch (method.group) {
    case KexGroup::x25519:
      return agree_x25519(peer_public);
    case KexGroup::nistp256:
      return agree_ecdh("P-256", 32, peer_public);
    case KexGroup::nistp384:
      return agree_ecdh("P-384", 48, peer_public);
    case KexGroup::nistp521:
      return agree_ecdh("P-521", 66, peer_public);
    case KexGroup::modp2048:
      return agree_dh("modp_2048", BN_get_rfc3526_prime_2048, peer_public);
    case KexGroup::modp4096:
      return agree_dh("modp_4096", BN_get_rfc3526_prime_4096, peer_public);
  }
  // Reached only when group holds a value outside the enumerators.
  return base::Error("unknown key exchange group");
}

// The client recomputes this hash from its own copy of the fields, so a change in their order or
// encoding makes the signature check fail on its side.
std::string exchange_hash(const KexMethod& method, const ExchangeHashInput& in) {
  Hasher h(digest(method));
  h.string(in.client_version);
  h.string(in.server_version);
  h.string(in.client_kexinit);
  h.string(in.server_kexinit);
  h.string(in.host_key_blob);
  // The encoding has to match how the values went over the wire: e and f as mpints, curve points
  // as strings.
  if (method.dh) {
    h.mpint(in.client_public);
    h.mpint(in.server_public);
  } else {
    h.string(in.client_public);
    h.string(in.server_public);
  }
  // The secret already carries its mpint length prefix, so it goes in as it is.
  h.raw(in.shared_secret);
  return h.finish();
}

// The letter separates the outputs: the same secret, hash and session id give unrelated keys for
// different letters.
std::string derive_key(const KexMethod& method, std::string_view shared_secret, std::string_view exchange_hash,
                       char letter, std::string_view session_id, std::size_t len) {
  Hasher first(digest(method));
  first.raw(shared_secret);
  first.raw(exchange_hash);
  first.raw(std::string_view(&letter, 1));
  first.raw(session_id);
  std::string out = first.finish();
  // Each round hashes everything produced so far, not just the last block, and leaves out the
  // letter and session id. With SHA-256 and len 80, out grows from 32 to 64 to 96 bytes and is
  // then cut to 80.
  while (out.size() < len) {
    Hasher more(digest(method));
    more.raw(shared_secret);
    more.raw(exchange_hash);
    more.raw(out);
    out += more.finish();
  }
  out.resize(len);
  return out;
}

// session_id is the exchange hash of the connection's first key exchange, so after a rekey it
// differs from exchange_hash and the two must not be swapped.
base::Result<SessionKeys> derive_session_keys(const Negotiated& algorithms, std::string_view shared_secret,
                                              std::string_view exchange_hash, std::string_view session_id) {
  const KexMethod* method = find_kex(algorithms.kex);
  const CipherInfo* c2s = find_cipher(algorithms.cipher_c2s);
  const CipherInfo* s2c = find_cipher(algorithms.cipher_s2c);
  if (!method || !c2s || !s2c) return base::Error("unsupported algorithm");
  // With an AEAD cipher the negotiated MAC name is empty, so it is not looked up. The null pointer
  // then means that no MAC key is derived, and that field of the result stays empty.
  const MacInfo* mac_c2s = c2s->aead ? nullptr : find_mac(algorithms.mac_c2s);
  const MacInfo* mac_s2c = s2c->aead ? nullptr : find_mac(algorithms.mac_s2c);
  if ((!c2s->aead && !mac_c2s) || (!s2c->aead && !mac_s2c)) return base::Error("unsupported MAC");
  auto k = [&](char letter, std::size_t len) {
    return derive_key(*method, shared_secret, exchange_hash, letter, session_id, len);
  };
  SessionKeys keys;
  // RFC 4253 fixes the letters: A and B for the IVs, C and D for the cipher keys, E and F for the
  // MAC keys, client to server first in each pair. A mix-up would leave the two sides with
  // different keys.
  keys.iv_c2s = k('A', c2s->iv_len);
  keys.iv_s2c = k('B', s2c->iv_len);
  keys.key_c2s = k('C', c2s->key_len);
  keys.key_s2c = k('D', s2c->key_len);
  if (mac_c2s) keys.mac_c2s = k('E', mac_c2s->key_len);
  if (mac_s2c) keys.mac_s2c = k('F', mac_s2c->key_len);
  return keys;
}

base::Result<std::string_view> parse_kex_client_init(const KexMethod& method, std::string_view payload) {
  wire::Reader r(payload);
  auto type = r.byte();
  // The ECDH and finite-field init messages share one message number, so the method, not the type
  // byte, decides how the value is read.
  if (!type || *type != msg::kKexEcdhInit) return base::Error("expected the client's key exchange init");
  auto value = method.dh ? r.mpint() : r.string();
  // Only the framing is checked here. An empty or out-of-range public value can pass and is
  // refused later by kex_agree.
  if (!value || !r.empty()) return base::Error("malformed key exchange init");
  return *value;
}

// in.method and in.host_key must be set, as both are dereferenced without a check. A failed step
// returns its error, and no partial reply is handed out.
base::Result<KexServerOutput> kex_server_reply(const KexServerInput& in) {
  auto client_public = parse_kex_client_init(*in.method, in.client_init);
  if (!client_public) return client_public.error();
  auto agreement = kex_agree(*in.method, *client_public);
  if (!agreement) return agreement.error();
  // The same blob is hashed and sent, so the client verifies the signature against the key it
  // receives.
  const std::string& host_blob = in.host_key->public_key().blob();
  KexServerOutput out;
  // The braces fill ExchangeHashInput by position. The fields are all string views, so a swapped
  // pair would still compile and give a wrong hash.
  out.exchange_hash = exchange_hash(*in.method, {in.client_version, in.server_version, in.client_kexinit,
                                                 in.server_kexinit, host_blob, *client_public,
                                                 agreement->our_public, agreement->shared_secret});
  auto signature = in.host_key->sign(in.host_key_algorithm, out.exchange_hash);
  if (!signature) return base::Error::wrap("sign exchange hash", signature.error());
  wire::Writer w(out.reply);
  w.byte(msg::kKexEcdhReply);
  w.string(host_blob);
  if (in.method->dh) {
    w.mpint(agreement->our_public);
  } else {
    w.string(agreement->our_public);
  }
  w.string(*signature);
  // Moved out only now, because the exchange hash above still had to read it.
  out.shared_secret = std::move(agreement->shared_secret);
  return out;
}

}  // namespace ssh
