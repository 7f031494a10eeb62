#include "ssh/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ssh {
namespace {

struct Algo {
  std::string cipher;
  std::string mac;  // empty for AEAD ciphers and for "none"

  bool is_none() const { return cipher == "none"; }
  bool aead() const { return !is_none() && find_cipher(cipher)->aead; }
  bool etm() const { return !mac.empty() && find_mac(mac)->etm; }
  // The length field is outside the encrypted blocks and the padding arithmetic.
  bool length_outside() const { return aead() || etm(); }
  // The length field travels unencrypted.
  bool length_clear() const { return is_none() || etm() || (aead() && !cipher.starts_with("chacha")); }
  std::size_t block() const { return is_none() ? 8 : std::max<std::size_t>(8, find_cipher(cipher)->block_size); }
  std::string name() const { return mac.empty() ? cipher : cipher + "+" + mac; }
};

std::vector<Algo> all_algos() {
  std::vector<Algo> out = {{"none", ""},
                           {"chacha20-poly1305@openssh.com", ""},
                           {"aes128-gcm@openssh.com", ""},
                           {"aes256-gcm@openssh.com", ""}};
  for (const char* c : {"aes128-ctr", "aes192-ctr", "aes256-ctr"})
    for (const char* m :
         {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"})
      out.push_back({c, m});
  return out;
}

std::vector<Algo> keyed_algos() {
  auto all = all_algos();
  all.erase(all.begin());
  return all;
}

struct Keys {
  std::string key, iv, mac_key;
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
  return s;
}

Keys keys_for(const Algo& a, unsigned seed = 1) {
  if (a.is_none()) return {};
  const CipherInfo* c = find_cipher(a.cipher);
  Keys k{pattern(c->key_len, seed), pattern(c->iv_len, seed + 1), ""};
  if (!a.mac.empty() && !c->aead) k.mac_key = pattern(find_mac(a.mac)->key_len, seed + 2);
  return k;
}

std::unique_ptr<PacketSealer> make_sealer(const Algo& a, const Keys& k) {
  if (a.is_none()) return PacketSealer::none();
  auto s =
      PacketSealer::create(*find_cipher(a.cipher), a.mac.empty() ? nullptr : find_mac(a.mac), k.key, k.iv, k.mac_key);
  EXPECT_TRUE(s.has_value()) << a.name() << ": " << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<PacketOpener> make_opener(const Algo& a, const Keys& k) {
  if (a.is_none()) return PacketOpener::none();
  auto o =
      PacketOpener::create(*find_cipher(a.cipher), a.mac.empty() ? nullptr : find_mac(a.mac), k.key, k.iv, k.mac_key);
  EXPECT_TRUE(o.has_value()) << a.name() << ": " << (o ? "" : o.error().message());
  return o ? std::move(*o) : nullptr;
}

std::uint32_t u32(std::string_view s, std::size_t at = 0) {
  auto p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Seals into a buffer of exactly header + payload + max_trailer() bytes, so a write past the promised room is an
// ASan error.
std::string seal(PacketSealer& s, std::uint32_t seq, std::string_view payload) {
  const std::size_t room = PacketSealer::header_size() + payload.size() + s.max_trailer();
  auto buf = std::make_unique<std::uint8_t[]>(room);
  std::memcpy(buf.get() + PacketSealer::header_size(), payload.data(), payload.size());
  const std::size_t n = s.seal(seq, buf.get(), payload.size());
  EXPECT_LE(n, room);
  return std::string(reinterpret_cast<const char*>(buf.get()), n);
}

// Opens the way a transport reads: the first block, then as many bytes as wire_size() asks for, in a buffer of
// exactly that size. Bytes the peer did not send (a tampered length asking for more) read as zeros.
base::Result<std::string> open(PacketOpener& o, std::uint32_t seq, std::string_view wire,
                               std::optional<std::uint32_t> open_seq = std::nullopt) {
  const std::size_t first = o.first_block_size();
  if (wire.size() < first) return base::Error("test: shorter than the first block");
  auto head = std::make_unique<std::uint8_t[]>(first);
  std::memcpy(head.get(), wire.data(), first);
  auto len = o.packet_length(seq, head.get());
  if (!len) return len.error();
  const std::size_t total = o.wire_size(*len);
  EXPECT_GE(total, first);
  auto buf = std::make_unique<std::uint8_t[]>(total);
  std::memset(buf.get(), 0, total);
  std::memcpy(buf.get(), head.get(), first);
  if (wire.size() > first) std::memcpy(buf.get() + first, wire.data() + first, std::min(total, wire.size()) - first);
  auto payload = o.open(open_seq.value_or(seq), buf.get(), *len);
  if (!payload) return payload.error();
  EXPECT_GE(payload->data(), buf.get());
  EXPECT_LE(payload->data() + payload->size(), buf.get() + total);
  return base::Result<std::string>(boost::system::in_place_value, reinterpret_cast<const char*>(payload->data()),
                                   payload->size());
}

// ---- an independent construction of each protection, packet by packet, from one-shot OpenSSL primitives ----

std::string evp_crypt(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size(), '\0');
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string evp_mac(const char* alg, const char* digest, std::string_view key, std::string_view data) {
  unsigned char out[64];
  std::size_t n = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, alg, nullptr, digest, nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n),
            nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// ChaCha20 with the 64-bit block counter and 64-bit nonce as OpenSSL's 16-byte IV lays them out.
std::string chacha20(std::string_view key, std::uint64_t counter, std::uint64_t nonce, std::string_view in) {
  std::string iv(16, '\0');
  for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>(counter >> (8 * i));
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<char>(nonce >> (8 * (7 - i)));
  return evp_crypt(EVP_chacha20(), key, iv, in);
}

const std::map<std::string, const EVP_CIPHER* (*)()> kEvp = {{"aes128-gcm@openssh.com", EVP_aes_128_gcm},
                                                             {"aes256-gcm@openssh.com", EVP_aes_256_gcm},
                                                             {"aes128-ctr", EVP_aes_128_ctr},
                                                             {"aes192-ctr", EVP_aes_192_ctr},
                                                             {"aes256-ctr", EVP_aes_256_ctr}};

// Protects whole plaintext packets (length, padding length, payload, padding: whatever the test put there) in one
// direction, keeping the cross-packet state (CTR keystream position, GCM invocation counter) itself.
class Reference {
 public:
  Reference(Algo a, Keys k) : a_(std::move(a)), k_(std::move(k)) {}

  std::string seal(std::uint32_t seq, std::string_view plain) {
    const std::size_t n = packet_++;
    if (a_.is_none()) return std::string(plain);
    if (a_.cipher.starts_with("chacha20")) {
      const std::string_view k2 = std::string_view(k_.key).substr(0, 32), k1 = std::string_view(k_.key).substr(32);
      std::string wire = chacha20(k1, 0, seq, plain.substr(0, 4)) + chacha20(k2, 1, seq, plain.substr(4));
      return wire + evp_mac("POLY1305", nullptr, chacha20(k2, 0, seq, std::string(32, '\0')), wire);
    }
    if (a_.aead()) return gcm(n, plain, true).value();
    std::string seq_bytes = be32(seq);
    const char* digest = a_.mac.starts_with("hmac-sha2-256") ? "SHA256" : "SHA512";
    if (a_.etm()) {
      std::string wire = std::string(plain.substr(0, 4)) + ctr(plain.substr(4));
      return wire + evp_mac("HMAC", digest, k_.mac_key, seq_bytes + wire);
    }
    return ctr(plain) + evp_mac("HMAC", digest, k_.mac_key, seq_bytes + std::string(plain));
  }

  // The plaintext packet, or nullopt when the tag does not match.
  std::optional<std::string> open(std::uint32_t seq, std::string_view wire) {
    const std::size_t n = packet_++;
    if (a_.is_none()) return std::string(wire);
    if (a_.cipher.starts_with("chacha20")) {
      const std::string_view k2 = std::string_view(k_.key).substr(0, 32), k1 = std::string_view(k_.key).substr(32);
      const std::string_view body = wire.substr(0, wire.size() - 16);
      if (evp_mac("POLY1305", nullptr, chacha20(k2, 0, seq, std::string(32, '\0')), body) != wire.substr(body.size()))
        return std::nullopt;
      return chacha20(k1, 0, seq, body.substr(0, 4)) + chacha20(k2, 1, seq, body.substr(4));
    }
    if (a_.aead()) return gcm(n, wire, false);
    const std::size_t tag_len = find_mac(a_.mac)->tag_len;
    const std::string_view body = wire.substr(0, wire.size() - tag_len), tag = wire.substr(body.size());
    const char* digest = a_.mac.starts_with("hmac-sha2-256") ? "SHA256" : "SHA512";
    if (a_.etm()) {
      if (evp_mac("HMAC", digest, k_.mac_key, be32(seq) + std::string(body)) != tag) return std::nullopt;
      return std::string(body.substr(0, 4)) + ctr(body.substr(4));
    }
    std::string plain = ctr(body);
    if (evp_mac("HMAC", digest, k_.mac_key, be32(seq) + plain) != tag) return std::nullopt;
    return plain;
  }

 private:
  // The CTR counter runs on across packets: encrypt at the stream position reached so far, by keystream offset.
  std::string ctr(std::string_view in) {
    std::string all = evp_crypt(kEvp.at(a_.cipher)(), k_.key, k_.iv, std::string(offset_, '\0') + std::string(in));
    offset_ += in.size();
    return all.substr(all.size() - in.size());
  }

  // IV = fixed 4 bytes || (initial 64-bit invocation counter + packet index), big-endian, wrapping.
  std::optional<std::string> gcm(std::size_t index, std::string_view in, bool encrypt) {
    std::uint64_t counter = 0;
    for (int i = 4; i < 12; ++i) counter = (counter << 8) | static_cast<unsigned char>(k_.iv[i]);
    counter += index;
    std::string iv = k_.iv.substr(0, 4);
    for (int i = 7; i >= 0; --i) iv.push_back(static_cast<char>(counter >> (8 * i)));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    const std::string_view body = encrypt ? in : in.substr(0, in.size() - 16);
    std::string out(body.substr(0, 4));
    out.resize(body.size());
    int n = 0;
    bool ok = EVP_CipherInit_ex(ctx, kEvp.at(a_.cipher)(), nullptr, u(k_.key), u(iv), encrypt ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, nullptr, &n, u(body), 4) == 1;
    ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()) + 4, &n, u(body) + 4,
                                static_cast<int>(body.size() - 4)) == 1;
    unsigned char tag[16];
    if (!encrypt) std::memcpy(tag, in.data() + body.size(), 16);
    if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, tag, &n) == 1;
    if (encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    if (encrypt) out.append(reinterpret_cast<const char*>(tag), 16);
    return out;
  }

  Algo a_;
  Keys k_;
  std::size_t packet_ = 0;
  std::size_t offset_ = 0;
};

// A plaintext packet with the given length field and padding length byte; the bytes after them are filler.
std::string plain_packet(std::uint32_t length_field, std::uint8_t padding, std::size_t actual_len) {
  return be32(length_field) + std::string(1, static_cast<char>(padding)) + pattern(actual_len - 1, 9);
}

// A packet_length valid for the algorithm: `blocks` whole blocks (counting the length field where it is encrypted).
std::uint32_t aligned_length(const Algo& a, std::size_t blocks) {
  return static_cast<std::uint32_t>(blocks * a.block() - (a.length_outside() ? 0 : 4));
}

// ---- tests ---------------------------------------------------------------------------------------------------

TEST(CipherTest, NegotiationNamesResolve) {
  for (std::string_view list : {default_ciphers(), default_macs()}) {
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      const std::string_view name = list.substr(start, comma - start);
      EXPECT_TRUE(find_cipher(name) || find_mac(name)) << name;
      start = comma + 1;
    }
  }
  EXPECT_EQ(find_cipher("aes128-cbc"), nullptr);
  EXPECT_EQ(find_cipher("none"), nullptr);  // never negotiable
  EXPECT_EQ(find_mac("hmac-sha1"), nullptr);
  EXPECT_EQ(find_cipher("chacha20-poly1305@openssh.com")->key_len, 64u);
  EXPECT_TRUE(find_cipher("aes256-gcm@openssh.com")->aead);
  EXPECT_TRUE(find_mac("hmac-sha2-512-etm@openssh.com")->etm);
  EXPECT_EQ(find_mac("hmac-sha2-512")->tag_len, 64u);
}

TEST(CipherTest, CreateRefusesMismatchedKeys) {
  struct Case {
    const char* what;
    std::string cipher, mac;
    int key_delta, iv_delta, mac_key_delta;
    bool drop_mac;
  };
  const std::vector<Case> cases = {
      {"short key", "aes128-gcm@openssh.com", "", -1, 0, 0, false},
      {"long iv", "aes256-ctr", "hmac-sha2-256", 0, 1, 0, false},
      {"chacha half key", "chacha20-poly1305@openssh.com", "", -32, 0, 0, false},
      {"short mac key", "aes128-ctr", "hmac-sha2-512-etm@openssh.com", 0, 0, -1, false},
      {"ctr without mac", "aes128-ctr", "hmac-sha2-256", 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    const Algo a{c.cipher, c.mac};
    Keys k = keys_for(a);
    k.key.resize(k.key.size() + c.key_delta, 'k');
    k.iv.resize(k.iv.size() + c.iv_delta, 'i');
    k.mac_key.resize(k.mac_key.size() + c.mac_key_delta, 'm');
    const MacInfo* mac = c.drop_mac || c.mac.empty() ? nullptr : find_mac(c.mac);
    EXPECT_FALSE(PacketSealer::create(*find_cipher(c.cipher), mac, k.key, k.iv, k.mac_key).has_value()) << c.what;
    EXPECT_FALSE(PacketOpener::create(*find_cipher(c.cipher), mac, k.key, k.iv, k.mac_key).has_value()) << c.what;
  }
  const CipherInfo unknown{"aes128-cbc", 16, 16, 16, false};
  EXPECT_FALSE(PacketSealer::create(unknown, find_mac("hmac-sha2-256"), std::string(16, 'k'), std::string(16, 'i'),
                                    std::string(32, 'm')));
  // AEAD ciphers ignore whatever MAC was negotiated alongside them.
  const Algo gcm{"aes128-gcm@openssh.com", ""};
  const Keys k = keys_for(gcm);
  EXPECT_TRUE(PacketSealer::create(*find_cipher(gcm.cipher), find_mac("hmac-sha2-256"), k.key, k.iv, "").has_value());
}

TEST(CipherTest, RoundTripEveryAlgorithmAndSize) {
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 32768, kMaxPayloadLength, 100};
  for (const auto& a : all_algos()) {
    const Keys k = keys_for(a);
    auto sealer = make_sealer(a, k);
    auto opener = make_opener(a, k);
    ASSERT_TRUE(sealer && opener) << a.name();
    EXPECT_LE(sealer->max_trailer(), PacketSealer::kMaxTrailer) << a.name();
    // Sequence numbers wrap at 2^32 in the middle of the run.
    std::uint32_t seq = 0xfffffffdu;
    for (std::size_t size : sizes) {
      const std::string payload = pattern(size, static_cast<unsigned>(size));
      const std::string wire = seal(*sealer, seq, payload);
      auto got = open(*opener, seq, wire);
      ASSERT_TRUE(got.has_value()) << a.name() << " size " << size << ": " << got.error().message();
      EXPECT_EQ(*got, payload) << a.name() << " size " << size;
      if (a.length_clear()) {
        const std::uint32_t len = u32(wire);
        EXPECT_EQ(opener->wire_size(len), wire.size()) << a.name() << " size " << size;
        EXPECT_EQ((a.length_outside() ? len : len + 4) % a.block(), 0u) << a.name() << " size " << size;
      }
      ++seq;
    }
  }
}

// Two connections' packets handled alternately on one thread, the way two transports on one connection thread
// interleave: A's length is read, then B's packet is opened whole, then A's body. Each must keep its own keys
// and stream position.
TEST(CipherTest, ConnectionsInterleavedOnOneThreadKeepTheirOwnKeys) {
  for (const auto& a : all_algos()) {
    if (a.is_none()) continue;
    auto sa = make_sealer(a, keys_for(a, 1));
    auto oa = make_opener(a, keys_for(a, 1));
    auto sb = make_sealer(a, keys_for(a, 5));
    auto ob = make_opener(a, keys_for(a, 5));
    ASSERT_TRUE(sa && oa && sb && ob) << a.name();
    for (std::uint32_t seq = 7; seq < 10; ++seq) {
      const std::string pa = pattern(1000 + seq, 1);
      const std::string pb = pattern(2000 + seq, 2);
      const std::string wa = seal(*sa, seq, pa);
      const std::string wb = seal(*sb, seq, pb);
      std::string bufa = wa;
      auto* at = reinterpret_cast<std::uint8_t*>(bufa.data());
      auto len = oa->packet_length(seq, at);
      ASSERT_TRUE(len.has_value()) << a.name();
      auto gotb = open(*ob, seq, wb);
      ASSERT_TRUE(gotb.has_value()) << a.name() << ": " << gotb.error().message();
      EXPECT_EQ(*gotb, pb) << a.name();
      auto body = oa->open(seq, at, *len);
      ASSERT_TRUE(body.has_value()) << a.name() << ": " << body.error().message();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->data()), body->size()), pa) << a.name();
      // B's keys do not open A's packet.
      auto other = make_opener(a, keys_for(a, 5));
      EXPECT_FALSE(open(*other, seq, wa).has_value()) << a.name();
    }
  }
}

// Our output decoded by an independent construction, and its output decoded by us: catches mistakes that a
// round trip hides because sealer and opener share them (IV layout, what the MAC covers, counter handling).
TEST(CipherTest, MatchesIndependentConstruction) {
  for (const auto& a : all_algos()) {
    Keys k = keys_for(a, 7);
    // Start the GCM invocation counter at its last value, so the second packet checks the 64-bit wrap.
    if (a.aead() && !a.cipher.starts_with("chacha")) k.iv.replace(4, 8, std::string(8, '\xff'));
    auto sealer = make_sealer(a, k);
    Reference ref_open(a, k);
    const std::vector<std::size_t> sizes = {0, 33, 1000};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::uint32_t seq = 5 + static_cast<std::uint32_t>(i);
      const std::string payload = pattern(sizes[i], 3);
      const std::string wire = seal(*sealer, seq, payload);
      auto plain = ref_open.open(seq, wire);
      ASSERT_TRUE(plain.has_value()) << a.name() << " packet " << i << ": tag rejected by the reference";
      const std::uint32_t len = u32(*plain);
      const std::size_t padding = static_cast<unsigned char>((*plain)[4]);
      EXPECT_EQ(len + 4, plain->size()) << a.name();
      EXPECT_GE(padding, 4u) << a.name();
      EXPECT_EQ((a.length_outside() ? len : len + 4) % a.block(), 0u) << a.name();
      EXPECT_EQ(plain->substr(5, len - 1 - padding), payload) << a.name() << " packet " << i;
    }

    // The other direction, with more padding than needed (peers may add whole blocks of it).
    auto opener = make_opener(a, k);
    Reference ref_seal(a, k);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint32_t seq = 9 + static_cast<std::uint32_t>(i);
      const std::uint32_t len = aligned_length(a, 4 + i);
      const std::uint8_t padding = static_cast<std::uint8_t>(4 + i * a.block());
      const std::string plain = plain_packet(len, padding, len);
      auto got = open(*opener, seq, ref_seal.seal(seq, plain));
      ASSERT_TRUE(got.has_value()) << a.name() << " packet " << i << ": " << got.error().message();
      EXPECT_EQ(*got, plain.substr(5, len - 1 - padding)) << a.name() << " packet " << i;
    }
  }
}

// The reference's primitives and IV layout, against published values (RFC 8439 2.5.2 and 2.6.2). The 2.6.2 nonce
// 00000000 0001020304050607 is exactly a zero high counter word followed by a 64-bit nonce.
TEST(CipherTest, ReferencePrimitivesMatchPublishedVectors) {
  auto unhex = [](std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
  };
  std::string key;
  for (int i = 0x80; i <= 0x9f; ++i) key.push_back(static_cast<char>(i));
  EXPECT_EQ(chacha20(key, 0, 0x0001020304050607ull, std::string(32, '\0')),
            unhex("8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"));
  EXPECT_EQ(evp_mac("POLY1305", nullptr, unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                    "Cryptographic Forum Research Group"),
            unhex("a8061dc1305136c6c22b8baf0c0127a9"));
}

TEST(CipherTest, TamperedByteIsRejected) {
  const std::string payload = pattern(40, 4);
  for (const auto& a : keyed_algos()) {
    const Keys k = keys_for(a);
    const std::size_t wire_len = seal(*make_sealer(a, k), 3, payload).size();
    for (std::size_t pos = 0; pos < wire_len; ++pos) {
      std::string wire = seal(*make_sealer(a, k), 3, payload);
      wire[pos] ^= 0x10;
      auto opener = make_opener(a, k);
      auto got = open(*opener, 3, wire);
      ASSERT_FALSE(got.has_value()) << a.name() << " byte " << pos;
      const auto code = got.error().code();
      if (pos < 4) {
        // A changed length is either refused outright or makes the tag cover other bytes.
        EXPECT_TRUE(code == PacketError::mac_failed || code == PacketError::bad_length)
            << a.name() << " byte " << pos << ": " << got.error().message();
      } else {
        EXPECT_EQ(code, PacketError::mac_failed) << a.name() << " byte " << pos << ": " << got.error().message();
        EXPECT_EQ(got.error().message(), kMacErrorText);
        EXPECT_EQ(disconnect_reason(got.error()), 5u);
      }
    }
  }
  // The kind survives the context the transport adds.
  const auto wrapped = base::Error::wrap(
      "read packet", base::Error(std::string(kMacErrorText), make_error_code(PacketError::mac_failed)));
  EXPECT_EQ(wrapped.code(), PacketError::mac_failed);
  EXPECT_EQ(disconnect_reason(wrapped), 5u);
}

TEST(CipherTest, WrongSequenceNumberFailsMac) {
  for (const auto& a : keyed_algos()) {
    if (a.aead() && !a.cipher.starts_with("chacha")) continue;  // GCM binds order through its own counter
    const Keys k = keys_for(a);
    const std::string wire = seal(*make_sealer(a, k), 41, pattern(64, 2));
    auto opener = make_opener(a, k);
    // The length is read correctly; the tag must still bind the packet to its sequence number.
    auto got = open(*opener, 41, wire, /*open_seq=*/42);
    ASSERT_FALSE(got.has_value()) << a.name();
    EXPECT_EQ(got.error().code(), PacketError::mac_failed) << a.name();
  }
}

TEST(CipherTest, GcmPacketsOpenOnlyInOrder) {
  for (const char* name : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
    const Algo a{name, ""};
    const Keys k = keys_for(a);
    auto sealer = make_sealer(a, k);
    const std::string first = seal(*sealer, 0, "first"), second = seal(*sealer, 1, "second");

    auto in_order = make_opener(a, k);
    EXPECT_EQ(open(*in_order, 0, first).value(), "first") << name;
    EXPECT_EQ(open(*in_order, 1, second).value(), "second") << name;

    auto skipped = make_opener(a, k);
    auto got = open(*skipped, 1, second);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().code(), PacketError::mac_failed) << name;

    auto replayed = make_opener(a, k);
    EXPECT_TRUE(open(*replayed, 0, first).has_value()) << name;
    EXPECT_FALSE(open(*replayed, 1, first).has_value()) << name;
  }
}

TEST(CipherTest, MalformedPacketsAreProtocolErrors) {
  struct Case {
    const char* what;
    std::uint32_t (*length)(const Algo&);  // the length field, given the algorithm's block arithmetic
    std::uint8_t padding;                  // 0xfe: equal to the length
    PacketError expected;
  };
  const std::vector<Case> cases = {
      {"zero length", [](const Algo&) { return 0u; }, 4, PacketError::bad_length},
      {"length above maximum", [](const Algo& a) { return kMaxPacketLength + aligned_length(a, 1); }, 4,
       PacketError::bad_length},
      {"length all ones", [](const Algo&) { return 0xffffffffu; }, 4, PacketError::bad_length},
      {"length not a block multiple", [](const Algo& a) { return aligned_length(a, 2) + 1; }, 4,
       PacketError::bad_length},
      {"padding below 4", [](const Algo& a) { return aligned_length(a, 2); }, 3, PacketError::bad_padding},
      {"padding as long as the packet", [](const Algo& a) { return aligned_length(a, 2); }, 0xfe,
       PacketError::bad_padding},
  };
  for (const auto& a : all_algos()) {
    const Keys k = keys_for(a);
    for (const auto& c : cases) {
      const std::uint32_t len = c.length(a);
      std::uint8_t padding = c.padding;
      if (padding == 0xfe) padding = static_cast<std::uint8_t>(len);
      // Length errors are decided on the first block; a short body is enough for them.
      const std::size_t body = c.expected == PacketError::bad_length ? 60 : len;
      Reference ref(a, k);
      auto opener = make_opener(a, k);
      auto got = open(*opener, 1, ref.seal(1, plain_packet(len, padding, body)));
      ASSERT_FALSE(got.has_value()) << a.name() << ": " << c.what;
      EXPECT_EQ(got.error().code(), c.expected) << a.name() << ": " << c.what << ": " << got.error().message();
      EXPECT_EQ(disconnect_reason(got.error()), 2u) << a.name() << ": " << c.what;
    }
    // The edge that is still valid: padding takes everything but the padding-length byte.
    const std::uint32_t len = aligned_length(a, 2);
    Reference ref(a, k);
    auto opener = make_opener(a, k);
    auto got = open(*opener, 1, ref.seal(1, plain_packet(len, static_cast<std::uint8_t>(len - 1), len)));
    ASSERT_TRUE(got.has_value()) << a.name() << ": " << got.error().message();
    EXPECT_TRUE(got->empty()) << a.name();
  }
}

TEST(CipherTest, LargestAcceptedLengthAndFirstBlock) {
  for (const auto& a : all_algos()) {
    const Keys k = keys_for(a);
    // The biggest packet our own sealer can produce must be accepted by the length check.
    const std::string wire = seal(*make_sealer(a, k), 0, std::string(kMaxPayloadLength, 'x'));
    auto opener = make_opener(a, k);
    EXPECT_TRUE(open(*opener, 0, wire).has_value()) << a.name();
    EXPECT_LE(opener->first_block_size(), opener->wire_size(aligned_length(a, 1))) << a.name();
    EXPECT_LE(opener->first_block_size(), PacketOpener::kMaxFirstBlock) << a.name();
  }
}

}  // namespace
}  // namespace ssh
