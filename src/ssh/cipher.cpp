#include "ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <boost/assert.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ssh {
namespace {

// ---- error kinds ----------------------------------------------------------------------------------------------

class PacketErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ssh.packet"; }
  std::string message(int ev) const override {
    switch (static_cast<PacketError>(ev)) {
      case PacketError::mac_failed:
        return std::string(kMacErrorText);
      case PacketError::bad_length:
        return std::string(kLengthErrorText);
      case PacketError::bad_padding:
        return std::string(kPaddingErrorText);
    }
    return "ssh: packet error";
  }
};

base::Error packet_error(PacketError e) {
  const auto code = make_error_code(e);
  return base::Error(code.message(), code);
}

// ---- algorithm tables -----------------------------------------------------------------------------------------

enum class Kind { chacha, gcm, ctr };

struct CipherImpl {
  CipherInfo info;
  Kind kind;
  const EVP_CIPHER* (*evp)();  // null for chacha (two contexts built in place)
};

const CipherImpl kCiphers[] = {
    {{"chacha20-poly1305@openssh.com", 64, 0, 8, true}, Kind::chacha, nullptr},
    {{"aes128-gcm@openssh.com", 16, 12, 16, true}, Kind::gcm, EVP_aes_128_gcm},
    {{"aes256-gcm@openssh.com", 32, 12, 16, true}, Kind::gcm, EVP_aes_256_gcm},
    {{"aes128-ctr", 16, 16, 16, false}, Kind::ctr, EVP_aes_128_ctr},
    {{"aes192-ctr", 24, 16, 16, false}, Kind::ctr, EVP_aes_192_ctr},
    {{"aes256-ctr", 32, 16, 16, false}, Kind::ctr, EVP_aes_256_ctr},
};

struct MacImpl {
  MacInfo info;
  const char* digest;
};

const MacImpl kMacs[] = {
    {{"hmac-sha2-256-etm@openssh.com", 32, 32, true}, "SHA256"},
    {{"hmac-sha2-512-etm@openssh.com", 64, 64, true}, "SHA512"},
    {{"hmac-sha2-256", 32, 32, false}, "SHA256"},
    {{"hmac-sha2-512", 64, 64, false}, "SHA512"},
};

constexpr std::size_t kMaxTagLen = 64;

const CipherImpl* cipher_impl(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.info.name == name) return &c;
  return nullptr;
}

const MacImpl* mac_impl(std::string_view name) {
  for (const auto& m : kMacs)
    if (m.info.name == name) return &m;
  return nullptr;
}

// ---- small helpers --------------------------------------------------------------------------------------------

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A failing EVP call on a context that was set up successfully means a broken library or memory exhaustion. Going on
// could put plaintext or a stale keystream on the wire, so the process stops instead.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed on an established packet cipher\n", what);
  std::abort();
}

void check(int ok, const char* what) {
  if (ok != 1) crypto_failure(what);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

base::Error setup_error(const char* what) { return base::Error(std::string("ssh: cipher setup: ") + what); }

base::Result<CipherCtx> new_cipher(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                                   int iv_len = 0) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return setup_error("out of memory");
  // Always the encrypt direction: CTR and ChaCha20 are symmetric, and GCM picks its direction per packet.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) return setup_error("cipher unavailable");
  if (iv_len && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, iv_len, nullptr) != 1)
    return setup_error("IV length refused");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return setup_error("key refused");
  return ctx;
}

base::Result<MacCtx> new_mac(const char* algorithm, const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
  if (!mac) return setup_error("MAC unavailable");
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx) return setup_error("out of memory");
  if (digest) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return setup_error("digest unavailable");
  }
  return ctx;
}

// Padding bytes come from a per-direction pool refilled in bulk, so a packet costs no RNG call of its own. The
// pool is small (one refill covers a few dozen packets) because every connection carries one.
class PaddingSource {
 public:
  void fill(std::uint8_t* out, std::size_t n) {
    if (pos_ + n > pool_.size()) {
      if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) crypto_failure("RAND_bytes");
      pos_ = 0;
    }
    std::memcpy(out, pool_.data() + pos_, n);
    pos_ += n;
  }

 private:
  std::array<std::uint8_t, 128> pool_;
  std::size_t pos_ = pool_.size();
};

// Writes packet_length, padding_length and the padding around the payload at packet + 5. With length_in_blocks the
// whole packet including the length field comes out a multiple of the block; otherwise (AEAD, EtM: the length is not
// part of the encrypted blocks) everything after the length field does. Returns packet_length.
std::uint32_t frame(std::uint8_t* packet, std::size_t payload_len, std::size_t block, bool length_in_blocks,
                    PaddingSource& rng) {
  BOOST_ASSERT(payload_len <= kMaxPayloadLength);
  const std::size_t unpadded = (length_in_blocks ? 4 : 0) + 1 + payload_len;
  std::size_t pad = block - unpadded % block;
  if (pad < 4) pad += block;
  const auto packet_length = static_cast<std::uint32_t>(1 + payload_len + pad);
  put_u32(packet, packet_length);
  packet[4] = static_cast<std::uint8_t>(pad);
  rng.fill(packet + 5 + payload_len, pad);
  return packet_length;
}

constexpr std::size_t max_padding(std::size_t block) { return block + 3; }
static_assert(max_padding(16) + kMaxTagLen <= PacketSealer::kMaxTrailer);
static_assert(1 + kMaxPayloadLength + max_padding(16) <= kMaxPacketLength);

// The length rules every packet obeys: non-zero, bounded, and whole blocks (counting the length field itself unless
// it is outside the encryption). With padding >= 4 the smallest valid packet is one block, so a packet always spans
// at least the bytes read to learn its length.
base::Result<std::uint32_t> check_length(std::uint32_t len, std::size_t block, bool length_in_blocks) {
  if (len < 5 || len > kMaxPacketLength || ((length_in_blocks ? len + 4 : len) % block) != 0)
    return packet_error(PacketError::bad_length);
  return len;
}

// After the MAC has vouched for the bytes: padding_length must leave the payload a non-negative size and be >= 4.
base::Result<std::span<std::uint8_t>> payload_of(std::uint8_t* packet, std::uint32_t packet_length) {
  const std::uint32_t pad = packet[4];
  if (pad < 4 || pad > packet_length - 1) return packet_error(PacketError::bad_padding);
  return std::span<std::uint8_t>(packet + 5, packet_length - 1 - pad);
}

// ---- none -----------------------------------------------------------------------------------------------------

constexpr std::size_t kNoneBlock = 8;

class NoneSealer final : public PacketSealer {
 public:
  std::size_t max_trailer() const override { return max_padding(kNoneBlock); }
  std::size_t seal(std::uint32_t, std::uint8_t* packet, std::size_t payload_len) override {
    return 4 + frame(packet, payload_len, kNoneBlock, true, rng_);
  }

 private:
  PaddingSource rng_;
};

class NoneOpener final : public PacketOpener {
 public:
  std::size_t first_block_size() const override { return 4; }
  base::Result<std::uint32_t> packet_length(std::uint32_t, std::uint8_t* first_block) override {
    return check_length(get_u32(first_block), kNoneBlock, true);
  }
  std::size_t wire_size(std::uint32_t packet_length) const override { return 4 + std::size_t{packet_length}; }
  base::Result<std::span<std::uint8_t>> open(std::uint32_t, std::uint8_t* packet, std::uint32_t len) override {
    if (auto ok = check_length(len, kNoneBlock, true); !ok) return ok.error();
    return payload_of(packet, len);
  }
};

// ---- chacha20-poly1305@openssh.com ----------------------------------------------------------------------------

constexpr std::size_t kChachaBlock = 8;
constexpr std::size_t kPolyTagLen = 16;

// The contexts that run ChaCha20 and Poly1305 belong to the thread, not to a connection: a packet is sealed or
// opened in one synchronous call, and ChaCha20's key setup is only a copy, so each use keys the context afresh.
// An idle connection then holds its 64 key bytes per direction instead of three OpenSSL contexts.
struct ChachaScratch {
  CipherCtx cipher;
  MacCtx poly;
};

ChachaScratch* chacha_scratch() {
  thread_local ChachaScratch scratch = [] {
    ChachaScratch s;
    const std::array<unsigned char, 32> zero_key{};
    const std::array<unsigned char, 16> zero_iv{};
    auto cipher = new_cipher(EVP_chacha20(), zero_key.data(), zero_iv.data());
    auto poly = new_mac("POLY1305", nullptr);
    if (cipher && poly) {
      s.cipher = std::move(*cipher);
      s.poly = std::move(*poly);
    }
    return s;
  }();
  return scratch.cipher && scratch.poly ? &scratch : nullptr;
}

// K_1 (last 32 key bytes) encrypts only the length, K_2 (first 32) the rest and yields the one-time Poly1305
// key. The sequence number is the nonce.
class ChachaKeys {
 public:
  static base::Result<ChachaKeys> create(std::string_view key) {
    if (key.size() != 64) return setup_error("key size");
    if (!chacha_scratch()) return setup_error("cipher unavailable");
    ChachaKeys k;
    std::memcpy(k.key_.data(), key.data(), k.key_.size());
    return k;
  }
  ChachaKeys() = default;
  ChachaKeys(const ChachaKeys&) = default;
  ChachaKeys& operator=(const ChachaKeys&) = default;
  ~ChachaKeys() { OPENSSL_cleanse(key_.data(), key_.size()); }

  // OpenSSL's ChaCha20 IV: 8-byte little-endian block counter (0 here), then the 64-bit big-endian nonce.
  static std::array<unsigned char, 16> iv_for(std::uint32_t seq) {
    std::array<unsigned char, 16> iv{};
    put_u32(iv.data() + 12, seq);
    return iv;
  }

  // XORs the length keystream into 4 bytes (in == out allowed).
  void crypt_length(std::uint32_t seq, const std::uint8_t* in, std::uint8_t* out) const {
    EVP_CIPHER_CTX* c = scratch().cipher.get();
    const auto iv = iv_for(seq);
    check(EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data() + 32, iv.data()), "chacha20 key");
    update(c, out, in, 4);
  }

  // Keys the thread's ChaCha20 with K_2 at block 1 and Poly1305 with block 0, which is never used as keystream.
  // tag() and crypt_payload() continue from here, in the same synchronous call.
  void begin_payload(std::uint32_t seq) const {
    ChachaScratch& s = scratch();
    const auto iv = iv_for(seq);
    check(EVP_EncryptInit_ex(s.cipher.get(), nullptr, nullptr, key_.data(), iv.data()), "chacha20 key");
    std::array<unsigned char, 64> block0{};
    update(s.cipher.get(), block0.data(), block0.data(), block0.size());
    check(EVP_MAC_init(s.poly.get(), block0.data(), 32, nullptr), "poly1305 init");
    OPENSSL_cleanse(block0.data(), block0.size());
  }

  // Poly1305 over the encrypted length and encrypted body; only after begin_payload.
  void tag(const std::uint8_t* data, std::size_t n, std::uint8_t* out) const {
    EVP_MAC_CTX* poly = scratch().poly.get();
    check(EVP_MAC_update(poly, data, n), "poly1305 update");
    std::size_t out_len = 0;
    check(EVP_MAC_final(poly, out, &out_len, kPolyTagLen), "poly1305 final");
  }

  void crypt_payload(std::uint8_t* data, std::size_t n) const { update(scratch().cipher.get(), data, data, n); }

 private:
  static ChachaScratch& scratch() {
    ChachaScratch* s = chacha_scratch();
    if (!s) crypto_failure("chacha20-poly1305 context");
    return *s;
  }
  static void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    int out_len = 0;
    check(EVP_EncryptUpdate(ctx, out, &out_len, in, static_cast<int>(n)), "chacha20 update");
  }

  std::array<std::uint8_t, 64> key_{};
};

class ChachaSealer final : public PacketSealer {
 public:
  explicit ChachaSealer(ChachaKeys keys) : keys_(std::move(keys)) {}
  std::size_t max_trailer() const override { return max_padding(kChachaBlock) + kPolyTagLen; }
  std::size_t seal(std::uint32_t seq, std::uint8_t* packet, std::size_t payload_len) override {
    const std::uint32_t len = frame(packet, payload_len, kChachaBlock, false, rng_);
    keys_.crypt_length(seq, packet, packet);
    keys_.begin_payload(seq);
    keys_.crypt_payload(packet + 4, len);
    keys_.tag(packet, 4 + std::size_t{len}, packet + 4 + len);
    return 4 + std::size_t{len} + kPolyTagLen;
  }

 private:
  ChachaKeys keys_;
  PaddingSource rng_;
};

class ChachaOpener final : public PacketOpener {
 public:
  explicit ChachaOpener(ChachaKeys keys) : keys_(std::move(keys)) {}
  std::size_t first_block_size() const override { return 4; }
  // The length stays encrypted in the buffer: the tag covers the ciphertext.
  base::Result<std::uint32_t> packet_length(std::uint32_t seq, std::uint8_t* first_block) override {
    std::uint8_t plain[4];
    keys_.crypt_length(seq, first_block, plain);
    return check_length(get_u32(plain), kChachaBlock, false);
  }
  std::size_t wire_size(std::uint32_t packet_length) const override {
    return 4 + std::size_t{packet_length} + kPolyTagLen;
  }
  base::Result<std::span<std::uint8_t>> open(std::uint32_t seq, std::uint8_t* packet, std::uint32_t len) override {
    if (auto ok = check_length(len, kChachaBlock, false); !ok) return ok.error();
    std::uint8_t expected[kPolyTagLen];
    keys_.begin_payload(seq);
    keys_.tag(packet, 4 + std::size_t{len}, expected);
    if (CRYPTO_memcmp(expected, packet + 4 + len, kPolyTagLen) != 0) return packet_error(PacketError::mac_failed);
    keys_.crypt_payload(packet + 4, len);
    put_u32(packet, len);
    return payload_of(packet, len);
  }

 private:
  ChachaKeys keys_;
};

// ---- AES-GCM --------------------------------------------------------------------------------------------------

constexpr std::size_t kGcmBlock = 16;
constexpr std::size_t kGcmTagLen = 16;

// One context keyed once; per packet only the IV changes: 4 fixed bytes, then a 64-bit invocation counter that
// advances after every packet, so each packet is bound to its position in the stream.
class GcmState {
 public:
  static base::Result<GcmState> create(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv) {
    GcmState s;
    auto ctx = new_cipher(cipher, bytes(key), nullptr, 12);
    if (!ctx) return ctx.error();
    s.ctx_ = std::move(*ctx);
    std::memcpy(s.iv_.data(), iv.data(), s.iv_.size());
    return s;
  }

  void seal(std::uint8_t* packet, std::uint32_t len) {
    EVP_CIPHER_CTX* c = ctx_.get();
    int n = 0;
    check(EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv_.data()), "gcm IV");
    check(EVP_EncryptUpdate(c, nullptr, &n, packet, 4), "gcm aad");
    check(EVP_EncryptUpdate(c, packet + 4, &n, packet + 4, static_cast<int>(len)), "gcm encrypt");
    check(EVP_EncryptFinal_ex(c, packet + 4 + len, &n), "gcm final");
    check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kGcmTagLen, packet + 4 + len), "gcm tag");
    advance();
  }

  // OpenSSL checks the tag in constant time at the final step; on failure the decrypted bytes in the buffer are never
  // handed out.
  bool open(std::uint8_t* packet, std::uint32_t len) {
    EVP_CIPHER_CTX* c = ctx_.get();
    int n = 0;
    check(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv_.data()), "gcm IV");
    check(EVP_DecryptUpdate(c, nullptr, &n, packet, 4), "gcm aad");
    check(EVP_DecryptUpdate(c, packet + 4, &n, packet + 4, static_cast<int>(len)), "gcm decrypt");
    check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kGcmTagLen, packet + 4 + len), "gcm tag");
    const bool ok = EVP_DecryptFinal_ex(c, packet + 4 + len, &n) == 1;
    advance();
    return ok;
  }

 private:
  void advance() {
    for (int i = 11; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }

  CipherCtx ctx_;
  std::array<unsigned char, 12> iv_{};
};

class GcmSealer final : public PacketSealer {
 public:
  explicit GcmSealer(GcmState state) : state_(std::move(state)) {}
  std::size_t max_trailer() const override { return max_padding(kGcmBlock) + kGcmTagLen; }
  std::size_t seal(std::uint32_t, std::uint8_t* packet, std::size_t payload_len) override {
    const std::uint32_t len = frame(packet, payload_len, kGcmBlock, false, rng_);
    state_.seal(packet, len);
    return 4 + std::size_t{len} + kGcmTagLen;
  }

 private:
  GcmState state_;
  PaddingSource rng_;
};

class GcmOpener final : public PacketOpener {
 public:
  explicit GcmOpener(GcmState state) : state_(std::move(state)) {}
  std::size_t first_block_size() const override { return 4; }
  base::Result<std::uint32_t> packet_length(std::uint32_t, std::uint8_t* first_block) override {
    return check_length(get_u32(first_block), kGcmBlock, false);
  }
  std::size_t wire_size(std::uint32_t packet_length) const override {
    return 4 + std::size_t{packet_length} + kGcmTagLen;
  }
  base::Result<std::span<std::uint8_t>> open(std::uint32_t, std::uint8_t* packet, std::uint32_t len) override {
    if (auto ok = check_length(len, kGcmBlock, false); !ok) return ok.error();
    if (!state_.open(packet, len)) return packet_error(PacketError::mac_failed);
    return payload_of(packet, len);
  }

 private:
  GcmState state_;
};

// ---- AES-CTR with HMAC ----------------------------------------------------------------------------------------

constexpr std::size_t kCtrBlock = 16;
static_assert(kCtrBlock <= PacketOpener::kMaxFirstBlock);

// The counter runs on across packets, so one context serves the whole key epoch.
class CtrHmac {
 public:
  static base::Result<CtrHmac> create(const EVP_CIPHER* cipher, const MacImpl& mac, std::string_view key,
                                      std::string_view iv, std::string_view mac_key) {
    CtrHmac s;
    auto ctx = new_cipher(cipher, bytes(key), bytes(iv));
    if (!ctx) return ctx.error();
    auto hmac = new_mac("HMAC", mac.digest);
    if (!hmac) return hmac.error();
    if (EVP_MAC_init(hmac->get(), bytes(mac_key), mac_key.size(), nullptr) != 1) return setup_error("MAC key refused");
    s.ctx_ = std::move(*ctx);
    s.mac_ = std::move(*hmac);
    s.tag_len_ = mac.info.tag_len;
    s.etm_ = mac.info.etm;
    return s;
  }

  void crypt(std::uint8_t* data, std::size_t n) {
    int out_len = 0;
    check(EVP_EncryptUpdate(ctx_.get(), data, &out_len, data, static_cast<int>(n)), "aes-ctr update");
  }

  // MAC(key, uint32 seq || data). A null key to EVP_MAC_init restarts with the key already set.
  void mac(std::uint32_t seq, const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    std::uint8_t seq_bytes[4];
    put_u32(seq_bytes, seq);
    check(EVP_MAC_init(mac_.get(), nullptr, 0, nullptr), "hmac init");
    check(EVP_MAC_update(mac_.get(), seq_bytes, 4), "hmac update");
    check(EVP_MAC_update(mac_.get(), data, n), "hmac update");
    std::size_t out_len = 0;
    check(EVP_MAC_final(mac_.get(), out, &out_len, tag_len_), "hmac final");
  }

  bool verify(std::uint32_t seq, const std::uint8_t* data, std::size_t n, const std::uint8_t* tag) {
    std::uint8_t expected[kMaxTagLen];
    mac(seq, data, n, expected);
    return CRYPTO_memcmp(expected, tag, tag_len_) == 0;
  }

  std::size_t tag_len() const { return tag_len_; }
  bool etm() const { return etm_; }

 private:
  CipherCtx ctx_;
  MacCtx mac_;
  std::size_t tag_len_ = 0;
  bool etm_ = false;
};

class CtrSealer final : public PacketSealer {
 public:
  explicit CtrSealer(CtrHmac state) : s_(std::move(state)) {}
  std::size_t max_trailer() const override { return max_padding(kCtrBlock) + s_.tag_len(); }
  std::size_t seal(std::uint32_t seq, std::uint8_t* packet, std::size_t payload_len) override {
    const std::uint32_t len = frame(packet, payload_len, kCtrBlock, !s_.etm(), rng_);
    const std::size_t body = 4 + std::size_t{len};
    if (s_.etm()) {
      s_.crypt(packet + 4, len);
      s_.mac(seq, packet, body, packet + body);
    } else {
      s_.mac(seq, packet, body, packet + body);
      s_.crypt(packet, body);
    }
    return body + s_.tag_len();
  }

 private:
  CtrHmac s_;
  PaddingSource rng_;
};

class CtrOpener final : public PacketOpener {
 public:
  explicit CtrOpener(CtrHmac state) : s_(std::move(state)) {}
  // With the MAC over the plaintext the length is encrypted, and only a whole cipher block reveals it.
  std::size_t first_block_size() const override { return s_.etm() ? 4 : kCtrBlock; }
  base::Result<std::uint32_t> packet_length(std::uint32_t, std::uint8_t* first_block) override {
    if (s_.etm()) return check_length(get_u32(first_block), kCtrBlock, false);
    s_.crypt(first_block, kCtrBlock);
    return check_length(get_u32(first_block), kCtrBlock, true);
  }
  std::size_t wire_size(std::uint32_t packet_length) const override {
    return 4 + std::size_t{packet_length} + s_.tag_len();
  }
  base::Result<std::span<std::uint8_t>> open(std::uint32_t seq, std::uint8_t* packet, std::uint32_t len) override {
    if (auto ok = check_length(len, kCtrBlock, !s_.etm()); !ok) return ok.error();
    const std::size_t body = 4 + std::size_t{len};
    if (s_.etm()) {
      // Nothing is decrypted before the MAC over the ciphertext holds.
      if (!s_.verify(seq, packet, body, packet + body)) return packet_error(PacketError::mac_failed);
      s_.crypt(packet + 4, len);
    } else {
      s_.crypt(packet + kCtrBlock, body - kCtrBlock);
      if (!s_.verify(seq, packet, body, packet + body)) return packet_error(PacketError::mac_failed);
    }
    return payload_of(packet, len);
  }

 private:
  CtrHmac s_;
};

// ---- construction ---------------------------------------------------------------------------------------------

struct Checked {
  const CipherImpl* cipher;
  const MacImpl* mac;  // null for AEAD
};

base::Result<Checked> check_keys(const CipherInfo& cipher, const MacInfo* mac, std::string_view key,
                                 std::string_view iv, std::string_view mac_key) {
  const CipherImpl* c = cipher_impl(cipher.name);
  if (!c) return base::Error("ssh: unsupported cipher " + std::string(cipher.name));
  if (key.size() != c->info.key_len) return setup_error("wrong key length");
  if (iv.size() != c->info.iv_len) return setup_error("wrong IV length");
  if (c->info.aead) return Checked{c, nullptr};
  if (!mac) return setup_error("cipher needs a MAC");
  const MacImpl* m = mac_impl(mac->name);
  if (!m) return base::Error("ssh: unsupported MAC " + std::string(mac->name));
  if (mac_key.size() != m->info.key_len) return setup_error("wrong MAC key length");
  return Checked{c, m};
}

}  // namespace

const boost::system::error_category& packet_error_category() {
  static const PacketErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(PacketError e) {
  return boost::system::error_code(static_cast<int>(e), packet_error_category());
}

std::uint32_t disconnect_reason(const base::Error& e) { return e.code() == PacketError::mac_failed ? 5 : 2; }

const CipherInfo* find_cipher(std::string_view name) {
  const CipherImpl* c = cipher_impl(name);
  return c ? &c->info : nullptr;
}

const MacInfo* find_mac(std::string_view name) {
  const MacImpl* m = mac_impl(name);
  return m ? &m->info : nullptr;
}

std::string_view default_ciphers() {
  return "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,"
         "aes256-ctr";
}

std::string_view default_macs() {
  return "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
}

std::unique_ptr<PacketSealer> PacketSealer::none() { return std::make_unique<NoneSealer>(); }
std::unique_ptr<PacketOpener> PacketOpener::none() { return std::make_unique<NoneOpener>(); }

base::Result<std::unique_ptr<PacketSealer>> PacketSealer::create(const CipherInfo& cipher, const MacInfo* mac,
                                                                 std::string_view key, std::string_view iv,
                                                                 std::string_view mac_key) {
  auto checked = check_keys(cipher, mac, key, iv, mac_key);
  if (!checked) return checked.error();
  const CipherImpl& c = *checked->cipher;
  switch (c.kind) {
    case Kind::chacha: {
      auto keys = ChachaKeys::create(key);
      if (!keys) return keys.error();
      return std::unique_ptr<PacketSealer>(std::make_unique<ChachaSealer>(std::move(*keys)));
    }
    case Kind::gcm: {
      auto state = GcmState::create(c.evp(), key, iv);
      if (!state) return state.error();
      return std::unique_ptr<PacketSealer>(std::make_unique<GcmSealer>(std::move(*state)));
    }
    case Kind::ctr: {
      auto state = CtrHmac::create(c.evp(), *checked->mac, key, iv, mac_key);
      if (!state) return state.error();
      return std::unique_ptr<PacketSealer>(std::make_unique<CtrSealer>(std::move(*state)));
    }
  }
  return setup_error("unknown cipher kind");
}

base::Result<std::unique_ptr<PacketOpener>> PacketOpener::create(const CipherInfo& cipher, const MacInfo* mac,
                                                                 std::string_view key, std::string_view iv,
                                                                 std::string_view mac_key) {
  auto checked = check_keys(cipher, mac, key, iv, mac_key);
  if (!checked) return checked.error();
  const CipherImpl& c = *checked->cipher;
  switch (c.kind) {
    case Kind::chacha: {
      auto keys = ChachaKeys::create(key);
      if (!keys) return keys.error();
      return std::unique_ptr<PacketOpener>(std::make_unique<ChachaOpener>(std::move(*keys)));
    }
    case Kind::gcm: {
      auto state = GcmState::create(c.evp(), key, iv);
      if (!state) return state.error();
      return std::unique_ptr<PacketOpener>(std::make_unique<GcmOpener>(std::move(*state)));
    }
    case Kind::ctr: {
      auto state = CtrHmac::create(c.evp(), *checked->mac, key, iv, mac_key);
      if (!state) return state.error();
      return std::unique_ptr<PacketOpener>(std::make_unique<CtrOpener>(std::move(*state)));
    }
  }
  return setup_error("unknown cipher kind");
}

}  // namespace ssh
