// Key exchange, server side: the KEXINIT message, algorithm negotiation (RFC 4253 7.1), the ephemeral
// key agreements (curve25519 RFC 8731, ECDH RFC 5656, finite-field DH RFC 4253 8 with the RFC 3526 groups
// of RFC 8268), the exchange hash and the derivation of the session keys (RFC 4253 7.2).
//
// Everything here is a pure function over byte strings (plus the system's random source for ephemeral
// keys), so the parsers can be fuzzed and the hash and derivation checked without sockets.
#pragma once

#include "base/error.h"
#include "ssh/keys.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

// Pseudo-algorithms carried in the kex name-list: they signal extensions and are never negotiated.
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";

// Upper bound on the names in one name-list of a peer's KEXINIT. Real clients send a few dozen; the
// bound keeps a hostile list from costing more memory than the packet that carried it.
inline constexpr std::size_t kMaxKexInitNames = 512;

struct KexInit {
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kex;
  std::vector<std::string> host_key;
  std::vector<std::string> cipher_c2s;
  std::vector<std::string> cipher_s2c;
  std::vector<std::string> mac_c2s;
  std::vector<std::string> mac_s2c;
  std::vector<std::string> compression_c2s;
  std::vector<std::string> compression_s2c;
  std::vector<std::string> language_c2s;
  std::vector<std::string> language_s2c;
  bool first_kex_follows = false;
  std::uint32_t reserved = 0;

  // payload starts with the message number (20). Trailing bytes are refused.
  static base::Result<KexInit> parse(std::string_view payload);
  // The payload, message number included, as sent and as hashed into the exchange hash.
  std::string encode() const;
};

// The algorithms a key exchange settled on. mac_* are empty when the cipher in that direction is an AEAD
// (its MAC is part of the cipher).
struct Negotiated {
  std::string kex;
  std::string host_key;
  std::string cipher_c2s;
  std::string cipher_s2c;
  std::string mac_c2s;
  std::string mac_s2c;
  bool strict_kex = false;   // both sides offered strict key exchange
  bool ext_info = false;     // the client asked for SSH_MSG_EXT_INFO
  bool ignore_guess = false; // the client sent a guessed kex packet that guessed wrong: drop it
};

// RFC 4253 7.1: in every category the first algorithm on the client's list that is also on ours wins.
// Fails with a message naming the category when there is none.
base::Result<Negotiated> negotiate(const KexInit& client, const KexInit& server);

enum class KexGroup { x25519, nistp256, nistp384, nistp521, modp2048, modp4096 };

struct KexMethod {
  std::string_view name;
  KexGroup group;
  std::string_view hash;  // OpenSSL digest name of the exchange hash and key derivation
  bool dh;                // finite-field DH: public values are mpints e and f rather than strings
};

// nullptr for a name we do not implement.
const KexMethod* find_kex(std::string_view name);
// Our preference order: curve25519-sha256, curve25519-sha256@libssh.org, ecdh-sha2-nistp256/384/521,
// diffie-hellman-group16-sha512, diffie-hellman-group14-sha256.
std::string_view default_kex_algorithms();

// One side of an ephemeral key agreement: our fresh key pair, and the shared secret with the peer's
// public value. The peer's value is validated (point on the curve, not a low-order result, 1 < e < p-1).
struct KexAgreement {
  std::string our_public;     // Q_S octets, or the magnitude of f
  std::string shared_secret;  // K as an SSH mpint (length prefix included), as hashed
};
base::Result<KexAgreement> kex_agree(const KexMethod& method, std::string_view peer_public);

// The inputs of the exchange hash H, in the order they are hashed.
struct ExchangeHashInput {
  std::string_view client_version;  // identification lines without CR LF
  std::string_view server_version;
  std::string_view client_kexinit;  // KEXINIT payloads, message number included
  std::string_view server_kexinit;
  std::string_view host_key_blob;
  std::string_view client_public;   // Q_C / magnitude of e
  std::string_view server_public;   // Q_S / magnitude of f
  std::string_view shared_secret;   // K, mpint-encoded
};
std::string exchange_hash(const KexMethod& method, const ExchangeHashInput& in);

// RFC 4253 7.2: HASH(K || H || letter || session_id), extended with HASH(K || H || K1 || ...) up to len.
std::string derive_key(const KexMethod& method, std::string_view shared_secret, std::string_view exchange_hash,
                       char letter, std::string_view session_id, std::size_t len);

// Keys for both directions, sized for the negotiated cipher and MAC.
struct SessionKeys {
  std::string iv_c2s, iv_s2c;
  std::string key_c2s, key_s2c;
  std::string mac_c2s, mac_s2c;
};
base::Result<SessionKeys> derive_session_keys(const Negotiated& algorithms, std::string_view shared_secret,
                                              std::string_view exchange_hash, std::string_view session_id);

// The client's SSH_MSG_KEX_ECDH_INIT / SSH_MSG_KEXDH_INIT: its public value (Q_C octets, or the
// magnitude of e). A view into payload.
base::Result<std::string_view> parse_kex_client_init(const KexMethod& method, std::string_view payload);

// The server's whole answer to the client's init message: agreement, exchange hash, host key signature
// and the SSH_MSG_KEX_ECDH_REPLY / SSH_MSG_KEXDH_REPLY payload.
struct KexServerInput {
  const KexMethod* method = nullptr;
  std::string_view client_version;
  std::string_view server_version;
  std::string_view client_kexinit;
  std::string_view server_kexinit;
  const PrivateKey* host_key = nullptr;
  std::string_view host_key_algorithm;
  std::string_view client_init;  // the client's init message payload
};
struct KexServerOutput {
  std::string reply;           // payload to send
  std::string shared_secret;   // K, mpint-encoded
  std::string exchange_hash;   // H
};
base::Result<KexServerOutput> kex_server_reply(const KexServerInput& in);

}  // namespace ssh
