/*
 * Tests the SSH key exchange from algorithm proposal to signed reply: KEXINIT encoding and
 * parsing, negotiation, the exchange hash, key derivation, key agreement and the server's reply.
 * Expected bytes come from small encoders and a digest helper at the top, and the client's half of
 * each agreement is computed with OpenSSL directly, so a result is compared with a second
 * computation. The negotiation cases start from a fixed client and server proposal and change only
 * what they are about. Most refusal tests walk a table of named inputs, and that name is printed
 * when an expectation fails.
 */
#include "ssh/kex.h"

#include "ssh/messages.h"
#include "ssh/wire.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <vector>

namespace ssh {
namespace {

// Independent encodings, straight from RFC 4251 5, so the code under test is not checked against itself.
std::string u32(std::uint32_t v) {
  // Most significant byte first, so 258 becomes 00 00 01 02. The casts are required because
  // narrowing is an error inside a braced list.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length counts raw bytes with no terminator, so an empty string becomes four zero bytes.
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
// Takes an unsigned big-endian number of any width and writes the shortest signed form. Leading
// zeros go first, then one zero byte returns if the top bit would read as a minus sign: 00 00 05
// gives 00 00 00 01 05, and 80 01 gives 00 00 00 03 00 80 01. Zero, empty or all zero bytes,
// becomes a string of length 0.
std::string mpint(std::string_view magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  std::string m(magnitude.substr(i));
  if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80)) m.insert(m.begin(), '\0');
  return str(m);
}
// Returns the raw hash, not hex. The length is passed on explicitly because a hash may contain
// zero bytes.
std::string digest(const char* name, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
// Takes ints so that values such as 0x80 can be written in braces without a narrowing error where
// char is signed.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Baseline client proposal. Its first kex and host key match the server's first ones, so a guess
// made from it is right unless a case reorders a list.
KexInit client_kexinit() {
  KexInit k;
  k.kex = {"curve25519-sha256", "ecdh-sha2-nistp256", "ext-info-c", "kex-strict-c-v00@openssh.com"};
  k.host_key = {"ssh-ed25519", "rsa-sha2-512"};
  k.cipher_c2s = k.cipher_s2c = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
  k.mac_c2s = k.mac_s2c = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
  k.compression_c2s = k.compression_s2c = {"none", "zlib@openssh.com"};
  return k;
}

// Baseline server proposal. The strict-kex marker must stay last in the kex list, because one
// negotiation case removes it with pop_back. The names the client lacks, such as rsa-sha2-256 and
// hmac-sha2-512, are used by cases that add them to the client.
KexInit server_kexinit() {
  KexInit k;
  k.kex = {"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256", "kex-strict-s-v00@openssh.com"};
  k.host_key = {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"};
  k.cipher_c2s = k.cipher_s2c = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes128-ctr"};
  k.mac_c2s = k.mac_s2c = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512"};
  k.compression_c2s = k.compression_s2c = {"none"};
  return k;
}

TEST(KexInitTest, EncodesAndParsesBack) {
  KexInit k = client_kexinit();
  // Sixteen different values, 0 to 105, so a shifted or reordered cookie would not compare equal.
  for (std::size_t i = 0; i < 16; ++i) k.cookie[i] = static_cast<std::uint8_t>(i * 7);
  k.first_kex_follows = true;
  const std::string payload = k.encode();
  ASSERT_EQ(static_cast<std::uint8_t>(payload[0]), msg::kKexInit);
  auto back = KexInit::parse(payload);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->cookie, k.cookie);
  EXPECT_EQ(back->kex, k.kex);
  EXPECT_EQ(back->host_key, k.host_key);
  EXPECT_EQ(back->cipher_s2c, k.cipher_s2c);
  EXPECT_EQ(back->mac_c2s, k.mac_c2s);
  EXPECT_EQ(back->compression_c2s, k.compression_c2s);
  EXPECT_TRUE(back->language_c2s.empty());
  EXPECT_TRUE(back->first_kex_follows);
  // Encoding the parsed value again also covers the fields not compared above, such as cipher_c2s
  // and mac_s2c.
  EXPECT_EQ(back->encode(), payload);
}

// A whole KEXINIT whose cipher lists (both directions) are the given text, the other lists one name each.
std::string kexinit_with_ciphers(std::string_view ciphers) {
  // Message number 20, a 16-byte cookie, ten name-lists (the last two, for languages, are empty),
  // the first_kex_follows flag and the reserved uint32. Building it by hand allows list text that
  // a well-behaved encoder would not produce.
  return bytes({20}) + std::string(16, 'c') + str("curve25519-sha256") + str("ssh-ed25519") + str(ciphers) +
         str(ciphers) + str("hmac-sha2-256") + str("hmac-sha2-256") + str("none") + str("none") + str("") + str("") +
         bytes({0}) + u32(0);
}

TEST(KexInitTest, EmptyNamesAreSkippedLikeOpenSSHDoes) {
  // The doubled comma and the trailing comma each make an empty name. Both vanish, and the real
  // names keep their order.
  auto k = KexInit::parse(kexinit_with_ciphers("aes128-ctr,,aes256-ctr,"));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->cipher_c2s, (std::vector<std::string>{"aes128-ctr", "aes256-ctr"}));
  EXPECT_EQ(k->kex, (std::vector<std::string>{"curve25519-sha256"}));
}

TEST(KexInitTest, RefusesMalformedMessages) {
  const std::string good = client_kexinit().encode();
  std::string many_names;
  // No comma before the first name, so this is 600 one-letter names in 1199 bytes, with no empty
  // ones among them.
  for (int i = 0; i < 600; ++i) many_names += (i ? ",a" : "a");
  struct Case {
    std::string name;
    std::string payload;
  };
  // The cuts in the good message are placed by its layout: 10 bytes end inside the cookie, and 30
  // bytes are the 17 of number and cookie, 4 of length and only 9 of the first list. Dropping 2
  // bytes leaves half of the reserved field. The length 0xffffffff would also wrap a 32-bit sum of
  // offset and length.
  std::vector<Case> cases = {
      {"empty", ""},
      {"wrong message number", std::string(1, '\x15') + good.substr(1)},
      {"truncated cookie", good.substr(0, 10)},
      {"truncated in a name-list", good.substr(0, 30)},
      {"missing reserved field", good.substr(0, good.size() - 2)},
      {"trailing byte", good + "x"},
      {"name-list length past the end", bytes({20}) + std::string(16, 'c') + u32(0xffffffff)},
      {"a name with a space", kexinit_with_ciphers("aes128-ctr,aes 256")},
      {"a name with a control byte", kexinit_with_ciphers("aes128-ctr\x01")},
      {"a name with a non-ASCII byte", kexinit_with_ciphers("aes128-ctr,\xc3\xa9")},
      {"too many names", bytes({20}) + std::string(16, 'c') + str(many_names)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(KexInit::parse(c.payload)) << c.name;
  }
}

TEST(NegotiateTest, PicksTheClientsFirstSupportedAlgorithm) {
  struct Case {
    std::string name;
    // Edits fresh copies of the baseline proposals before they are negotiated.
    std::function<void(KexInit& client, KexInit& server)> change;
    std::string error;  // empty: success
    // May be null when success alone is the point, and is not called for cases that expect an
    // error.
    std::function<void(const Negotiated&)> check;
  };
  std::vector<Case> cases = {
      {"defaults agree on the client's first choices", [](KexInit&, KexInit&) {}, "",
       [](const Negotiated& n) {
         EXPECT_EQ(n.kex, "curve25519-sha256");
         EXPECT_EQ(n.host_key, "ssh-ed25519");
         EXPECT_EQ(n.cipher_c2s, "chacha20-poly1305@openssh.com");
         EXPECT_TRUE(n.mac_c2s.empty()) << "AEAD cipher has no separate MAC";
         // Strict mode comes from the client's -c- marker together with the server's -s- marker.
         // ext_info needs only the client's ext-info-c, as the server's list has no such entry.
         EXPECT_TRUE(n.strict_kex);
         EXPECT_TRUE(n.ext_info);
         EXPECT_FALSE(n.ignore_guess);
       }},
      {"client order wins over server order",
       [](KexInit& c, KexInit&) {
         // Replacing the whole list also drops ext-info-c and the strict marker, which is why both
         // flags are expected to be false below.
         c.kex = {"ecdh-sha2-nistp256", "curve25519-sha256"};
         c.host_key = {"rsa-sha2-256", "ssh-ed25519"};
       },
       "",
       [](const Negotiated& n) {
         EXPECT_EQ(n.kex, "ecdh-sha2-nistp256");
         EXPECT_EQ(n.host_key, "rsa-sha2-256");
         EXPECT_FALSE(n.strict_kex);
         EXPECT_FALSE(n.ext_info);
       }},
      {"unknown client names are skipped",
       [](KexInit& c, KexInit&) { c.kex = {"sntrup761x25519-sha512@openssh.com", "diffie-hellman-group14-sha256"}; },
       "", [](const Negotiated& n) { EXPECT_EQ(n.kex, "diffie-hellman-group14-sha256"); }},
      {"pseudo-algorithms are never chosen",
       [](KexInit& c, KexInit& s) {
         // Both pseudo names now stand in both lists, ahead of the real one on the client's side.
         // A plain search for the first common name would return the strict marker.
         c.kex = {"kex-strict-s-v00@openssh.com", "ext-info-c", "curve25519-sha256"};
         s.kex.insert(s.kex.begin(), "ext-info-c");
       },
       "", [](const Negotiated& n) { EXPECT_EQ(n.kex, "curve25519-sha256"); }},
      {"directions negotiate separately",
       [](KexInit& c, KexInit&) {
         // With aes128-ctr a MAC is needed in both directions. Client to server keeps the default
         // list and gets its first common entry, while the other direction can only agree on
         // hmac-sha2-512.
         c.cipher_c2s = {"aes128-ctr"};
         c.mac_s2c = {"hmac-sha2-512"};
         c.cipher_s2c = {"aes128-ctr"};
       },
       "",
       [](const Negotiated& n) {
         EXPECT_EQ(n.cipher_c2s, "aes128-ctr");
         EXPECT_EQ(n.mac_c2s, "hmac-sha2-256-etm@openssh.com");
         EXPECT_EQ(n.mac_s2c, "hmac-sha2-512");
       }},
      {"MAC lists without overlap are fine with an AEAD cipher",
       [](KexInit& c, KexInit&) { c.mac_c2s = c.mac_s2c = {"hmac-sha1"}; }, "", nullptr},
      {"no common kex", [](KexInit& c, KexInit&) { c.kex = {"diffie-hellman-group1-sha1", "ext-info-c"}; },
       "key exchange", nullptr},
      {"no common host key", [](KexInit& c, KexInit&) { c.host_key = {"ssh-rsa"}; }, "host key", nullptr},
      {"no common cipher", [](KexInit& c, KexInit&) { c.cipher_s2c = {"3des-cbc"}; }, "cipher", nullptr},
      {"no common MAC with a non-AEAD cipher",
       [](KexInit& c, KexInit&) {
         // The same hmac-sha1 list passes in the AEAD case above. Only the change to aes128-ctr
         // makes the missing overlap an error.
         c.cipher_c2s = {"aes128-ctr"};
         c.mac_c2s = {"hmac-sha1"};
       },
       "MAC", nullptr},
      {"no common compression", [](KexInit& c, KexInit&) { c.compression_c2s = {"zlib"}; }, "compression", nullptr},
      {"strict kex needs both sides", [](KexInit&, KexInit& s) { s.kex.pop_back(); }, "",
       [](const Negotiated& n) { EXPECT_FALSE(n.strict_kex); }},
      {"a right guess is kept", [](KexInit& c, KexInit&) { c.first_kex_follows = true; }, "",
       [](const Negotiated& n) { EXPECT_FALSE(n.ignore_guess); }},
      {"a wrong kex guess is ignored",
       [](KexInit& c, KexInit&) {
         // A guess is right only if both sides list the same name first. Here ecdh-sha2-nistp256
         // is the client's first choice and also wins the negotiation, yet the server's first is
         // curve25519-sha256, so the guessed packet must still be dropped.
         c.first_kex_follows = true;
         c.kex = {"ecdh-sha2-nistp256", "curve25519-sha256"};
       },
       "", [](const Negotiated& n) { EXPECT_TRUE(n.ignore_guess); }},
      {"a wrong host key guess is ignored",
       [](KexInit& c, KexInit&) {
         // The same rule for host keys: rsa-sha2-512 is chosen, but the server lists ssh-ed25519
         // first.
         c.first_kex_follows = true;
         c.host_key = {"rsa-sha2-512", "ssh-ed25519"};
       },
       "", [](const Negotiated& n) { EXPECT_TRUE(n.ignore_guess); }},
  };
  for (const auto& c : cases) {
    // Built anew for each case so that one case's edits cannot reach the next.
    KexInit client = client_kexinit();
    KexInit server = server_kexinit();
    c.change(client, server);
    auto n = negotiate(client, server);
    if (c.error.empty()) {
      // An assertion rather than an expectation, since the check below dereferences the result.
      ASSERT_TRUE(n) << c.name << ": " << n.error().message();
      if (c.check) c.check(*n);
    } else {
      ASSERT_FALSE(n) << c.name;
      // Matches only a part of the message, enough to show which kind of algorithm had no match
      // without fixing the whole wording.
      EXPECT_NE(n.error().message().find(c.error), std::string::npos) << c.name << ": " << n.error().message();
    }
  }
}

TEST(ExchangeHashTest, MatchesTheDefinitionForStringAndMpintPublicValues) {
  const std::string k_magnitude = bytes({0x80, 1, 2, 3});  // high bit set: mpint needs a zero byte
  ExchangeHashInput in;
  in.client_version = "SSH-2.0-client";
  in.server_version = "SSH-2.0-server";
  // The payload is hashed with its message number, 0x14 or 20, in front. The literal is split
  // because the c of "client" is a hex digit and would be read as part of the escape.
  in.client_kexinit = "\x14" "client-kexinit";
  in.server_kexinit = "\x14" "server-kexinit";
  in.host_key_blob = "host-key-blob";
  // A top bit in the first byte makes the two encodings differ: as a string this value has length
  // 9, as an mpint length 10 with a leading zero byte. The server's value starts with 0x05 and
  // encodes the same either way.
  in.client_public = "\x90" "public-c";
  in.server_public = "\x05" "public-s";
  const std::string k = mpint(k_magnitude);
  // The secret is handed over already encoded, length included: 00 00 00 05 00 80 01 02 03.
  in.shared_secret = k;

  // These five fields open the hash input for every method. What varies is the encoding of the
  // public values and the hash function.
  const std::string prefix = str(in.client_version) + str(in.server_version) + str(in.client_kexinit) +
                             str(in.server_kexinit) + str(in.host_key_blob);
  struct Case {
    const char* kex;
    const char* md;
    bool mpints;
  };
  for (const Case& c : {Case{"curve25519-sha256", "SHA256", false}, Case{"ecdh-sha2-nistp384", "SHA384", false},
                        Case{"ecdh-sha2-nistp521", "SHA512", false},
                        Case{"diffie-hellman-group14-sha256", "SHA256", true},
                        Case{"diffie-hellman-group16-sha512", "SHA512", true}}) {
    const KexMethod* m = find_kex(c.kex);
    ASSERT_NE(m, nullptr) << c.kex;
    const std::string publics = c.mpints ? mpint(in.client_public) + mpint(in.server_public)
                                         : str(in.client_public) + str(in.server_public);
    // k goes in as it is. Wrapping it in str would add a second length.
    EXPECT_EQ(exchange_hash(*m, in), digest(c.md, prefix + publics + k)) << c.kex;
  }
}

TEST(DeriveKeyTest, ExtendsWithFurtherHashes) {
  const KexMethod* m = find_kex("curve25519-sha256");
  ASSERT_NE(m, nullptr);
  const std::string k = mpint(bytes({1, 2, 3, 4, 5}));
  const std::string h = digest("SHA256", "exchange hash");
  // Differs from h, as it does after a rekey, so that swapping the exchange hash and the session
  // id would change the result.
  const std::string session = digest("SHA256", "session");
  // Only the first block includes the letter and the session id. Each later block hashes K, H and
  // all the blocks before it.
  const std::string k1 = digest("SHA256", k + h + "C" + session);
  const std::string k2 = digest("SHA256", k + h + k1);
  const std::string k3 = digest("SHA256", k + h + k1 + k2);
  // The lengths cover a cut first block, exactly one 32-byte block, exactly two, and 80 = 32 + 32
  // + 16, which cuts the third.
  EXPECT_EQ(derive_key(*m, k, h, 'C', session, 16), k1.substr(0, 16));
  EXPECT_EQ(derive_key(*m, k, h, 'C', session, 32), k1);
  EXPECT_EQ(derive_key(*m, k, h, 'C', session, 64), k1 + k2);
  EXPECT_EQ(derive_key(*m, k, h, 'C', session, 80), k1 + k2 + k3.substr(0, 16));

  // mac_s2c is left unset because chacha20-poly1305 has no separate MAC.
  Negotiated n;
  n.kex = "curve25519-sha256";
  n.cipher_c2s = "aes128-ctr";
  n.mac_c2s = "hmac-sha2-512";
  n.cipher_s2c = "chacha20-poly1305@openssh.com";
  auto keys = derive_session_keys(n, k, h, session);
  ASSERT_TRUE(keys) << keys.error().message();
  // Letters A, C and E serve client to server, and D is the server-to-client key. Lengths follow
  // the algorithms: 16 for the AES-128 IV and key, 64 for HMAC-SHA-512, and 64 for
  // chacha20-poly1305, which takes two 32-byte keys and no IV.
  EXPECT_EQ(keys->iv_c2s, derive_key(*m, k, h, 'A', session, 16));
  EXPECT_EQ(keys->key_c2s, derive_key(*m, k, h, 'C', session, 16));
  EXPECT_EQ(keys->mac_c2s, derive_key(*m, k, h, 'E', session, 64));
  EXPECT_EQ(keys->key_s2c, derive_key(*m, k, h, 'D', session, 64));
  EXPECT_TRUE(keys->iv_s2c.empty());
  EXPECT_TRUE(keys->mac_s2c.empty());
}

// The client's half of each key agreement, done with OpenSSL directly.
struct ClientSide {
  std::string public_value;  // Q_C octets or magnitude of e
  std::shared_ptr<EVP_PKEY> key;
};

// Makes a new key pair in the given group and stores the public half without any length prefix, in
// the form kex_agree takes. Callers add the string or mpint encoding where a message or hash needs
// it.
ClientSide client_side(KexGroup group) {
  EVP_PKEY* key = nullptr;
  ClientSide c;
  switch (group) {
    case KexGroup::x25519: {
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
      unsigned char pub[32];
      std::size_t len = 32;
      EVP_PKEY_get_raw_public_key(key, pub, &len);
      c.public_value.assign(reinterpret_cast<char*>(pub), len);
      break;
    }
    case KexGroup::nistp256:
    case KexGroup::nistp384:
    case KexGroup::nistp521: {
      const char* curve = group == KexGroup::nistp256 ? "P-256" : group == KexGroup::nistp384 ? "P-384" : "P-521";
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
      // Ample room: an uncompressed point is 1 + 2 * 66 = 133 bytes on P-521, and 65 on P-256.
      unsigned char pub[200];
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len);
      c.public_value.assign(reinterpret_cast<char*>(pub), len);
      break;
    }
    case KexGroup::modp2048:
    case KexGroup::modp4096: {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
      EVP_PKEY_keygen_init(ctx);
      // A writable copy, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
      // The size 0 passed below makes it measure the string itself.
      char name[16];
      std::snprintf(name, sizeof name, "%s", group == KexGroup::modp2048 ? "modp_2048" : "modp_4096");
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
                             OSSL_PARAM_construct_end()};
      EVP_PKEY_CTX_set_params(ctx, params);
      EVP_PKEY_generate(ctx, &key);
      EVP_PKEY_CTX_free(ctx);
      // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &e);
      // BN_num_bytes counts no leading zeros, so the magnitude may be shorter than the modulus.
      c.public_value.resize(BN_num_bytes(e));
      BN_bn2bin(e, reinterpret_cast<unsigned char*>(c.public_value.data()));
      BN_free(e);
      break;
    }
  }
  // Hands the key pair to the shared pointer, which frees it with the last copy of the ClientSide.
  c.key.reset(key, EVP_PKEY_free);
  return c;
}

// The client's view of K from the server's public value.
std::string client_secret(const ClientSide& c, KexGroup group, std::string_view server_public) {
  // Builds a public-only key from the server's bytes, derives the raw secret with the client's
  // private key, and returns it mpint-encoded so it can be compared with shared_secret directly.
  // For X25519 the length is fixed at 32, so server_public must hold that many bytes.
  EVP_PKEY* peer = nullptr;
  if (group == KexGroup::x25519) {
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(server_public.data()), 32);
  } else {
    const bool dh = group == KexGroup::modp2048 || group == KexGroup::modp4096;
    char name[16];
    std::snprintf(name, sizeof name, "%s",
                  group == KexGroup::modp2048   ? "modp_2048"
                  : group == KexGroup::modp4096 ? "modp_4096"
                  : group == KexGroup::nistp256 ? "P-256"
                  : group == KexGroup::nistp384 ? "P-384"
                                                : "P-521");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0);
    // Stays null for the elliptic curves, where the BN_free below then does nothing.
    BIGNUM* f = nullptr;
    if (dh) {
      // OpenSSL takes a DH public key as an integer but an EC one as an encoded point. The builder
      // keeps references to name and f, so both must live until OSSL_PARAM_BLD_to_param has copied
      // them.
      f = BN_bin2bn(reinterpret_cast<const unsigned char*>(server_public.data()),
                    static_cast<int>(server_public.size()), nullptr);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, f);
    } else {
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, server_public.data(), server_public.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, dh ? "DH" : "EC", nullptr);
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(f);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, c.key.get(), nullptr);
  std::size_t len = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  // The first call only asks for the largest possible length. The second writes the secret and
  // sets len to the real size, hence the resize.
  EVP_PKEY_derive(ctx, nullptr, &len);
  std::string secret(len, '\0');
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &len);
  secret.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // Dropping leading zeros here matters with random keys: roughly one secret in 256 starts with a
  // zero byte.
  return mpint(secret);
}

TEST(KexAgreeTest, BothSidesComputeTheSameSecret) {
  for (std::string_view name : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256",
                                "diffie-hellman-group16-sha512"}) {
    const KexMethod* m = find_kex(name);
    ASSERT_NE(m, nullptr) << name;
    ClientSide client = client_side(m->group);
    auto agreed = kex_agree(*m, client.public_value);
    ASSERT_TRUE(agreed) << name << ": " << agreed.error().message();
    EXPECT_EQ(agreed->shared_secret, client_secret(client, m->group, agreed->our_public)) << name;
  }
}

TEST(KexAgreeTest, RefusesBadPeerValues) {
  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  // p must be copied out before BN_sub_word, which changes it in place. p is odd, so p-1 differs
  // only in the last byte and has the same length.
  std::string p_bytes(BN_num_bytes(p), '\0');
  BN_bn2bin(p, reinterpret_cast<unsigned char*>(p_bytes.data()));
  BN_sub_word(p, 1);
  std::string p_minus_1(BN_num_bytes(p), '\0');
  BN_bn2bin(p, reinterpret_cast<unsigned char*>(p_minus_1.data()));
  BN_free(p);

  const std::string p256_point = client_side(KexGroup::nistp256).public_value;
  std::string off_curve = p256_point;
  // Changes y by one. A given x has only two y values on the curve, so the point no longer
  // satisfies the equation.
  off_curve.back() ^= 1;
  // One form byte and the 32 bytes of x. Form 2 means compressed with an even y, so x itself is
  // still valid and the refusal concerns the form.
  std::string compressed = p256_point.substr(0, 33);
  compressed[0] = 2;

  struct Case {
    std::string name;
    std::string kex;
    std::string value;
  };
  // The values sit at the edges of what is allowed. X25519 gets 31 and 33 bytes around the
  // required 32, and a 65-byte P-256 point is offered where P-384 needs 97. For DH the ends 0, 1
  // and p-1 confine the secret to a few known values, and 257 bytes of 0xff exceed the 256-byte
  // prime.
  std::vector<Case> cases = {
      {"x25519 short", "curve25519-sha256", std::string(31, '\x09')},
      {"x25519 long", "curve25519-sha256", std::string(33, '\x09')},
      // u = 0 and u = 1 are of low order: the result is all zero whatever our key.
      {"x25519 zero point", "curve25519-sha256", std::string(32, '\0')},
      {"x25519 point one", "curve25519-sha256", std::string(1, '\x01') + std::string(31, '\0')},
      {"ecdh off curve", "ecdh-sha2-nistp256", off_curve},
      {"ecdh compressed point", "ecdh-sha2-nistp256", compressed},
      {"ecdh wrong curve size", "ecdh-sha2-nistp384", p256_point},
      {"ecdh empty", "ecdh-sha2-nistp521", ""},
      {"dh zero", "diffie-hellman-group14-sha256", ""},
      {"dh one", "diffie-hellman-group14-sha256", std::string(1, '\x01')},
      {"dh p-1", "diffie-hellman-group14-sha256", p_minus_1},
      {"dh p", "diffie-hellman-group14-sha256", p_bytes},
      {"dh above p", "diffie-hellman-group14-sha256", std::string(257, '\xff')},
  };
  for (const auto& c : cases) {
    auto r = kex_agree(*find_kex(c.kex), c.value);
    EXPECT_FALSE(r) << c.name;
  }
}

TEST(KexServerReplyTest, ReplyIsSignedOverTheExchangeHash) {
  auto host = PrivateKey::generate_ed25519();
  ASSERT_TRUE(host) << host.error().message();
  for (std::string_view name : {"curve25519-sha256", "diffie-hellman-group14-sha256"}) {
    const KexMethod* m = find_kex(name);
    ClientSide client = client_side(m->group);
    std::string init;
    wire::Writer w(init);
    // The DH and ECDH init messages share number 30, so only the negotiated method tells how the
    // public value is encoded.
    w.byte(msg::kKexEcdhInit);
    if (m->dh) {
      w.mpint(client.public_value);
    } else {
      w.string(client.public_value);
    }
    KexServerInput in;
    in.method = m;
    in.client_version = "SSH-2.0-test";
    in.server_version = "SSH-2.0-sshtunnel_test";
    in.client_kexinit = "\x14" "c";
    in.server_kexinit = "\x14" "s";
    // A pointer into host, which outlives every use of the input.
    in.host_key = &*host;
    in.host_key_algorithm = "ssh-ed25519";
    in.client_init = init;
    auto out = kex_server_reply(in);
    ASSERT_TRUE(out) << name << ": " << out.error().message();

    wire::Reader r(out->reply);
    EXPECT_EQ(r.byte(), msg::kKexEcdhReply);
    auto blob = r.string();
    // Fields must be read in wire order: host key blob, server value, signature. Only the middle
    // one depends on the method.
    auto server_public = m->dh ? r.mpint() : r.string();
    auto signature = r.string();
    // One check covers all the reads and must come before the dereferences below. It also rules
    // out bytes after the signature.
    ASSERT_TRUE(r.ok() && r.empty()) << name;
    EXPECT_EQ(*blob, host->public_key().blob());

    // Recompute what the client would: K from its own key, H from the definition.
    const std::string k = client_secret(client, m->group, *server_public);
    EXPECT_EQ(out->shared_secret, k) << name;
    const std::string publics = m->dh ? mpint(client.public_value) + mpint(*server_public)
                                      : str(client.public_value) + str(*server_public);
    // The blob and the server's value are taken from the parsed reply, so the hash matches only if
    // the server sent exactly what it hashed.
    const std::string h = digest(m->dh ? "SHA256" : "SHA256", str(in.client_version) + str(in.server_version) +
                                                                  str(in.client_kexinit) + str(in.server_kexinit) +
                                                                  str(*blob) + publics + k);
    EXPECT_EQ(out->exchange_hash, h) << name;
    // Verifies against the locally computed hash, which ties the signature to everything that went
    // into it.
    EXPECT_TRUE(host->public_key().verify("ssh-ed25519", h, *signature)) << name;
  }
}

TEST(KexServerReplyTest, RefusesMalformedInitMessages) {
  auto host = PrivateKey::generate_ed25519();
  ASSERT_TRUE(host);
  struct Case {
    std::string name;
    std::string kex;
    std::string payload;
  };
  // Number 31 belongs to the reply, not the init. The truncated string announces 32 bytes and
  // carries one. As mpints, a lone 0x80 is -128, and 00 01 has a zero byte that is allowed only
  // before a byte with its top bit set.
  std::vector<Case> cases = {
      {"empty", "curve25519-sha256", ""},
      {"wrong message number", "curve25519-sha256", bytes({31}) + str(std::string(32, '\x09'))},
      {"truncated string", "curve25519-sha256", bytes({30, 0, 0, 0, 32, 9})},
      {"trailing bytes", "curve25519-sha256", bytes({30}) + str(std::string(32, '\x09')) + "x"},
      {"negative mpint", "diffie-hellman-group14-sha256", bytes({30, 0, 0, 0, 1, 0x80})},
      {"non-minimal mpint", "diffie-hellman-group14-sha256", bytes({30, 0, 0, 0, 2, 0, 1})},
  };
  for (const auto& c : cases) {
    KexServerInput in;
    in.method = find_kex(c.kex);
    // A valid host key with a matching algorithm, so that these cannot be the reason for the
    // refusal.
    in.host_key = &*host;
    in.host_key_algorithm = "ssh-ed25519";
    in.client_init = c.payload;
    EXPECT_FALSE(kex_server_reply(in)) << c.name;
  }
}

}  // namespace
}  // namespace ssh
