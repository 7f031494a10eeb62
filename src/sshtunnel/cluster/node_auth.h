// Mutual authentication of a connection between two nodes, by the secret every node of the cluster was
// given. Neither side sends the secret: each sends a fresh random nonce and then proves that it knows the
// secret with an HMAC-SHA256 over both nonces, its own role and both node ids. A recorded exchange is
// worth nothing later (the other side's nonce will differ), and a proof made in one role cannot be played
// back in the other. The exchange, on a fresh connection before anything else:
//
//   dialer   -> listener   hello:  magic, dialer nonce, dialer id
//   listener -> dialer     reply:  magic, listener nonce, listener id, listener proof
//   dialer   -> listener   proof:  dialer proof
//   listener -> dialer     accept: one byte
//
// Every read has a fixed size or a size bounded by a one-byte length, and the whole exchange has a time
// limit, so a stranger holds a connection for at most that long and makes it buffer at most a few hundred
// bytes. A wrong proof ends the exchange with an error that names neither the secret nor a proof; the
// caller logs it and closes the connection.
//
// What this gives is an authenticated peer at the start of a plain TCP connection: the bytes that follow
// are neither encrypted nor integrity-protected, so the internal addresses belong on a private network.
#pragma once

#include "async/stream.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sshtunnel::cluster {

namespace asio = boost::asio;

inline constexpr std::size_t kNodeNonceSize = 32;
inline constexpr std::size_t kNodeProofSize = 32;  // HMAC-SHA256
inline constexpr std::size_t kMaxNodeIdSize = 255;
// Shorter secrets are refused at start-up: a guessable secret would let anyone hand visitors to a node.
inline constexpr std::size_t kMinNodeSecretSize = 16;

using NodeNonce = std::array<std::uint8_t, kNodeNonceSize>;
using NodeProof = std::array<std::uint8_t, kNodeProofSize>;

enum class NodeRole { kDialer, kListener };

// What one node knows to authenticate its connections: the shared secret's bytes and its own id.
struct NodeCredentials {
  std::string secret;
  std::string nodeId;
};

// The proof one side sends: HMAC-SHA256 keyed with the secret over a label naming the role, both nonces
// and both ids (each id preceded by its length, so no two different transcripts read alike).
NodeProof NodeAuthProof(std::string_view secret, NodeRole role, const NodeNonce& dialerNonce,
                        const NodeNonce& listenerNonce, std::string_view dialerId, std::string_view listenerId);

// Whether a text may serve as a node id on the wire: 1 to 255 bytes of printable ASCII without spaces.
bool ValidNodeId(std::string_view id);

// Runs the dialer's side on a fresh connection; returns the listener's node id once it has proved itself
// and accepted this side's proof. On any failure the caller closes the stream.
asio::awaitable<base::Result<std::string>> AuthenticateDialer(async::Stream& stream, const NodeCredentials& self,
                                                              std::chrono::nanoseconds timeout);
// The listener's side; returns the dialer's node id once it has proved itself.
asio::awaitable<base::Result<std::string>> AuthenticateListener(async::Stream& stream, const NodeCredentials& self,
                                                                std::chrono::nanoseconds timeout);

}  // namespace sshtunnel::cluster
