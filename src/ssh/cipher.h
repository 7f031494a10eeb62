// SSH binary packet protection: framing, padding, encryption and integrity of one direction of a connection.
//
//   chacha20-poly1305@openssh.com              length encrypted with its own key, Poly1305 tag over ciphertext
//   aes128-gcm@openssh.com, aes256-gcm@openssh.com   length in clear as AAD, 12-byte IV with a per-packet counter
//   aes128-ctr, aes192-ctr, aes256-ctr         with hmac-sha2-256/512 (MAC over the plaintext packet) or
//                                              hmac-sha2-256/512-etm@openssh.com (length in clear, MAC over ciphertext)
//   none                                       the state before the first NEWKEYS
//
// Everything works in place on the caller's buffer: a sealer turns a payload into the wire packet where it lies, an
// opener turns the wire packet back into the payload where it lies. Cipher and MAC contexts are built once per key
// change and reused for every packet. One sealer or opener serves one direction of one connection and is not
// thread-safe; packets must go through it in sequence order (CTR keystreams and the GCM invocation counter carry over
// from one packet to the next).
//
// Any error from an opener is fatal for the connection: the peer gets a disconnect and the opener is not used again
// (its keystream position is no longer known). The error's code says which disconnect reason applies (PacketError).
#pragma once

#include "base/error.h"

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace ssh {

// Largest packet_length field accepted from a peer: payloads of 256 KiB must fit, plus the padding-length byte, up to
// 255 bytes of padding and slack. Anything above is refused before a byte of the body is read or allocated.
inline constexpr std::uint32_t kMaxPacketLength = 256 * 1024 + 1024;
// Largest payload a sealer accepts (the packet it makes always stays within kMaxPacketLength).
inline constexpr std::size_t kMaxPayloadLength = 256 * 1024;

// Exact error texts, as they appear in logs (wrapped by the caller with its context).
inline constexpr std::string_view kMacErrorText = "ssh: MAC verification failed";
inline constexpr std::string_view kLengthErrorText = "ssh: invalid packet length";
inline constexpr std::string_view kPaddingErrorText = "ssh: invalid padding length";

// Why an opener refused a packet. Carried as the error code of the base::Error, so it survives wrapping:
//   if (err.code() == ssh::PacketError::mac_failed) -> SSH_DISCONNECT_MAC_ERROR (5), else PROTOCOL_ERROR (2).
enum class PacketError {
  mac_failed = 1,   // tag/MAC mismatch: tampering, wrong keys, wrong sequence number or packets out of order
  bad_length = 2,   // packet_length zero, above kMaxPacketLength, or not a multiple of the block size
  bad_padding = 3,  // padding length < 4 or leaving no room for the padding-length byte itself
};
const boost::system::error_category& packet_error_category();
boost::system::error_code make_error_code(PacketError e);

// SSH_DISCONNECT_* reason for an opener error: 5 (MAC_ERROR) for mac_failed, 2 (PROTOCOL_ERROR) otherwise.
std::uint32_t disconnect_reason(const base::Error& e);

struct CipherInfo {
  std::string_view name;
  std::size_t key_len;     // bytes of encryption key to derive
  std::size_t iv_len;      // bytes of IV to derive (0: none used)
  std::size_t block_size;  // padding granularity (8 for chacha20-poly1305, 16 for AES)
  bool aead;               // integrated MAC: the negotiated MAC is ignored and no MAC key is derived
};

struct MacInfo {
  std::string_view name;
  std::size_t key_len;  // bytes of integrity key to derive
  std::size_t tag_len;  // bytes appended to each packet
  bool etm;             // encrypt-then-MAC: length in clear, MAC over the ciphertext
};

// nullptr when the name is not one we support.
const CipherInfo* find_cipher(std::string_view name);
const MacInfo* find_mac(std::string_view name);

// Our preference order, as comma-joined name-lists for KEXINIT:
//   ciphers: chacha20-poly1305@openssh.com, aes128-gcm@openssh.com, aes256-gcm@openssh.com, aes128-ctr, aes192-ctr,
//            aes256-ctr
//   MACs:    hmac-sha2-256-etm@openssh.com, hmac-sha2-512-etm@openssh.com, hmac-sha2-256, hmac-sha2-512
std::string_view default_ciphers();
std::string_view default_macs();

// Outgoing packets.
//
// Buffer layout given to seal():
//   packet[0 .. header_size())                    reserved, seal() writes uint32 packet_length + byte padding_length
//   packet[header_size() .. + payload_len)        the payload, written there by the caller
//   then max_trailer() bytes of room              seal() writes random padding and the tag/MAC
// seal() returns the number of bytes to send, starting at packet[0] (at most header_size() + payload_len +
// max_trailer()). Padding is random, at least 4 bytes, and makes packet_length (+4 for the length field itself,
// except for AEAD and EtM modes where the length is outside the encrypted blocks) a multiple of max(8, block size).
class PacketSealer {
 public:
  virtual ~PacketSealer() = default;

  // The state before the first NEWKEYS: no encryption, no MAC, block size 8.
  static std::unique_ptr<PacketSealer> none();
  // Keys as derived by the key exchange: key.size() == cipher.key_len, iv.size() == cipher.iv_len and, for non-AEAD
  // ciphers, mac != nullptr and mac_key.size() == mac->key_len. For AEAD ciphers mac and mac_key are ignored.
  static base::Result<std::unique_ptr<PacketSealer>> create(const CipherInfo& cipher, const MacInfo* mac,
                                                            std::string_view key, std::string_view iv,
                                                            std::string_view mac_key);

  static constexpr std::size_t header_size() { return 5; }
  // Room needed after the payload: padding (at most block size + 3) plus the tag. Never above kMaxTrailer.
  virtual std::size_t max_trailer() const = 0;
  // Upper bound of max_trailer() for every algorithm, for buffers sized before the keys are known.
  static constexpr std::size_t kMaxTrailer = 96;

  // seq: this packet's sequence number. payload_len <= kMaxPayloadLength.
  virtual std::size_t seal(std::uint32_t seq, std::uint8_t* packet, std::size_t payload_len) = 0;
};

// Incoming packets, in three steps per packet, all on the same buffer:
//   1. read first_block_size() bytes to packet[0..], call packet_length(seq, packet): checks and returns the
//      packet_length field (it may decrypt those bytes in place, so call it exactly once per packet);
//   2. read until wire_size(length) bytes are at packet[0..];
//   3. open(seq, packet, length): verifies the MAC/tag in constant time (before decrypting anything wherever the tag
//      covers ciphertext: chacha20-poly1305, GCM, EtM), decrypts in place and checks the padding; returns the payload
//      as a span into packet.
// Errors carry PacketError codes (see above) and the texts kMacErrorText, kLengthErrorText, kPaddingErrorText. After
// an error the buffer's contents are unspecified (possibly partly decrypted) and must not be used.
class PacketOpener {
 public:
  virtual ~PacketOpener() = default;

  static std::unique_ptr<PacketOpener> none();
  // Same key requirements as PacketSealer::create.
  static base::Result<std::unique_ptr<PacketOpener>> create(const CipherInfo& cipher, const MacInfo* mac,
                                                            std::string_view key, std::string_view iv,
                                                            std::string_view mac_key);

  // Bytes needed before the length is known: 4 when the length is in clear or separately encrypted, a whole cipher
  // block for CTR with a MAC over the plaintext. Always <= wire_size() of any valid packet.
  virtual std::size_t first_block_size() const = 0;
  static constexpr std::size_t kMaxFirstBlock = 16;
  virtual base::Result<std::uint32_t> packet_length(std::uint32_t seq, std::uint8_t* first_block) = 0;
  // Bytes of the whole packet on the wire: 4 + packet_length + tag length.
  virtual std::size_t wire_size(std::uint32_t packet_length) const = 0;
  virtual base::Result<std::span<std::uint8_t>> open(std::uint32_t seq, std::uint8_t* packet,
                                                     std::uint32_t packet_length) = 0;
};

}  // namespace ssh

namespace boost::system {
template <>
struct is_error_code_enum<ssh::PacketError> : std::true_type {};
}  // namespace boost::system
