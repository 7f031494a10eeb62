// The server side of an SSH-2 connection up to an authenticated user: handshake() runs the identification
// exchange, the first key exchange and public-key user authentication over a byte stream, and hands back a
// Connection that owns the transport for the connection layer above.
//
// Threading contract: a Connection (and the handshake) lives on its stream's executor; make that a strand
// when the io_context runs on several threads. Every member function must be called from that executor.
// A layer that serves channels from coroutines on other executors hops onto it (e.g. co_spawn on the
// connection's executor, awaited with use_awaitable).
#pragma once

#include "async/stream.h"
#include "base/error.h"
#include "ssh/auth.h"
#include "ssh/keys.h"
#include "ssh/transport.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ssh {

struct ServerConfig : TransportConfig {
  // Called for every public key a client offers (queries and signed requests, once per user and key).
  PublicKeyCallback public_key_callback;
  // Failed authentication requests allowed before the client is disconnected.
  int max_auth_tries = kDefaultMaxAuthTries;
};

// Owns the transport. Destroy it only once no coroutine is inside one of its operations (close() makes
// them all finish promptly).
class Connection {
 public:
  Connection(std::unique_ptr<Transport> transport, std::string user, Permissions permissions, PublicKey key);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& user() const { return user_; }
  const Permissions& permissions() const { return permissions_; }
  const PublicKey& public_key() const { return key_; }
  const std::string& client_version() const { return transport_->client_version(); }
  const std::string& server_version() const { return transport_->server_version(); }
  const std::string& session_id() const { return transport_->session_id(); }
  std::string remote_address() const { return transport_->remote_address(); }
  std::string local_address() const { return transport_->local_address(); }
  asio::any_io_executor get_executor() const { return transport_->get_executor(); }

  // The next connection-layer message (number 80 and up, or anything the transport does not own); late
  // authentication requests are dropped on the way. The payload stays valid until the next call. Keep one
  // coroutine in this call for the connection's whole life: key re-exchanges progress only through it.
  asio::awaitable<base::Result<Message>> read_message();
  // Waits until the peer has begun sending the next packet (see Transport::await_data); call it between
  // read_message() calls to idle with a small frame.
  asio::awaitable<void> await_data() { return transport_->await_data(); }

  // Packets out, in call order, as one write; completes when the peer's socket took the bytes, or when
  // they are queued behind our key re-exchange (see Transport::send).
  asio::awaitable<base::Result<void>> send(std::span<const OutPacket> packets) {
    return transport_->send(packets);
  }
  asio::awaitable<base::Result<void>> send(std::string_view payload) { return transport_->send(payload); }
  // For a message number the connection layer does not know.
  asio::awaitable<base::Result<void>> send_unimplemented(std::uint32_t seq) {
    return transport_->send_unimplemented(seq);
  }

  // SSH_MSG_DISCONNECT then close.
  asio::awaitable<void> disconnect(std::uint32_t reason, std::string_view text) {
    return transport_->disconnect(reason, text);
  }
  void close() { transport_->close(); }

  Transport& transport() { return *transport_; }

 private:
  std::unique_ptr<Transport> transport_;
  std::string user_;
  Permissions permissions_;
  PublicKey key_;
};

// Any failure (protocol error, refused authentication, the stream's timeout, the peer leaving) ends with the
// stream closed and nothing left running.
asio::awaitable<base::Result<std::unique_ptr<Connection>>> handshake(std::unique_ptr<async::Stream> stream,
                                                                     const ServerConfig& config);

}  // namespace ssh
