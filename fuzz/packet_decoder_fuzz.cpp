// Feeds peer-controlled bytes to the packet opener of every algorithm, the way the transport reads a connection:
// first block, length check, then exactly wire_size() bytes in a buffer of that size (so any read or write past the
// packet is an ASan report). Two shapes per input:
//   - the input as a raw byte stream of packets (what an attacker without the keys can send);
//   - the input as payloads sealed with the same keys and opened again, which must round-trip exactly (what the
//     code past the MAC check sees), with one byte of each sealed packet optionally flipped.
#include "ssh/cipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Algo {
  const char* cipher;
  const char* mac;
};

constexpr Algo kAlgos[] = {
    {"none", nullptr},
    {"chacha20-poly1305@openssh.com", nullptr},
    {"aes128-gcm@openssh.com", nullptr},
    {"aes256-gcm@openssh.com", nullptr},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes192-ctr", "hmac-sha2-512"},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
};

std::string fixed_bytes(std::size_t n, unsigned char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

template <class T>
std::unique_ptr<T> make(const Algo& a) {
  if (std::string_view(a.cipher) == "none") return T::none();
  const ssh::CipherInfo* c = ssh::find_cipher(a.cipher);
  const ssh::MacInfo* m = a.mac ? ssh::find_mac(a.mac) : nullptr;
  auto r = T::create(*c, m, fixed_bytes(c->key_len, 1), fixed_bytes(c->iv_len, 2),
                     m && !c->aead ? fixed_bytes(m->key_len, 3) : std::string());
  if (!r) std::abort();
  return std::move(*r);
}

// Opens packets from `in` until it runs out or a packet is refused (which ends a real connection).
void open_stream(ssh::PacketOpener& o, std::string_view in) {
  for (std::uint32_t seq = 0;; ++seq) {
    const std::size_t first = o.first_block_size();
    if (in.size() < first) return;
    auto head = std::make_unique<std::uint8_t[]>(first);
    std::memcpy(head.get(), in.data(), first);
    auto len = o.packet_length(seq, head.get());
    if (!len) return;
    const std::size_t total = o.wire_size(*len);
    if (total < first || *len > ssh::kMaxPacketLength) std::abort();
    if (in.size() < total) return;
    auto buf = std::make_unique<std::uint8_t[]>(total);
    std::memcpy(buf.get(), head.get(), first);
    std::memcpy(buf.get() + first, in.data() + first, total - first);
    in.remove_prefix(total);
    auto payload = o.open(seq, buf.get(), *len);
    if (!payload) return;
    if (payload->data() < buf.get() + 5 || payload->data() + payload->size() > buf.get() + total) std::abort();
  }
}

void round_trip(const Algo& a, std::string_view in) {
  auto sealer = make<ssh::PacketSealer>(a);
  auto opener = make<ssh::PacketOpener>(a);
  // Input format: repeated [byte flip_at][byte len][len bytes of payload].
  for (std::uint32_t seq = 0; in.size() >= 2; ++seq) {
    const std::size_t flip_at = static_cast<unsigned char>(in[0]);
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
    const std::string_view payload = in.substr(2, n);
    in.remove_prefix(2 + n);

    std::vector<std::uint8_t> buf(ssh::PacketSealer::header_size() + n + sealer->max_trailer());
    std::memcpy(buf.data() + ssh::PacketSealer::header_size(), payload.data(), n);
    const std::size_t wire = sealer->seal(seq, buf.data(), n);
    if (wire > buf.size()) std::abort();
    // 0xff means "leave intact"; otherwise flip one bit somewhere in the packet. Unprotected packets ("none") can
    // only be flipped harmlessly inside the payload, so they are left alone.
    const bool flipped = flip_at != 0xff && std::string_view(a.cipher) != "none";
    if (flipped) buf[flip_at % wire] ^= 0x01;

    auto len = opener->packet_length(seq, buf.data());
    if (!len) {
      if (!flipped) std::abort();
      return;
    }
    if (opener->wire_size(*len) != wire) {
      if (!flipped) std::abort();
      return;  // a changed length: the transport would wait for other bytes; the connection is lost either way
    }
    auto got = opener->open(seq, buf.data(), *len);
    if (flipped) {
      if (got) std::abort();  // a modified packet must never be accepted
      return;
    }
    if (!got || got->size() != n || std::memcmp(got->data(), payload.data(), n) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Algo& a = kAlgos[data[0] % std::size(kAlgos)];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    round_trip(a, in);
  } else {
    auto opener = make<ssh::PacketOpener>(a);
    open_stream(*opener, in);
  }
  return 0;
}
