/*
 * Takes a byte stream through key exchange and user authentication, then filters what the layer
 * above reads. handshake() gives up at the first step that fails; on success the one transport
 * both steps used moves into the Connection, whose read_message() loops over it until a
 * connection-layer message or an error comes.
 */
#include "ssh/server.h"

#include "ssh/messages.h"

namespace ssh {

Connection::Connection(std::unique_ptr<Transport> transport, std::string user, Permissions permissions,
                       PublicKey key)
    : transport_(std::move(transport)),
      user_(std::move(user)),
      permissions_(std::move(permissions)),
      key_(std::move(key)) {}

asio::awaitable<base::Result<Message>> Connection::read_message() {
  for (;;) {
    auto m = co_await transport_->read();
    if (!m) co_return m;
    // Requests after success are ignored (RFC 4252 5.1): a client may have pipelined more than one.
    if (m->type == msg::kUserauthRequest) continue;
    // Transport::read() also hands up numbers below 80, such as a service request (5); the peer
    // gets UNIMPLEMENTED with that packet's sequence number and reading goes on.
    if (m->type < msg::kGlobalRequest) {
      auto r = co_await transport_->send_unimplemented(m->seq);
      if (!r) co_return r.error();
      continue;
    }
    co_return m;
  }
}

asio::awaitable<base::Result<std::unique_ptr<Connection>>> handshake(std::unique_ptr<async::Stream> stream,
                                                                     const ServerConfig& config) {
  auto transport = std::make_unique<Transport>(std::move(stream), config);
  if (auto started = co_await transport->start(); !started) co_return started.error();
  // Filled only after start(), which reads the client's version line and sets the session id from
  // the first exchange hash.
  ConnMetadata metadata;
  metadata.client_version = transport->client_version();
  metadata.server_version = transport->server_version();
  metadata.session_id = transport->session_id();
  metadata.remote_address = transport->remote_address();
  metadata.local_address = transport->local_address();
  Authenticator authenticator(config.public_key_callback, config.max_auth_tries, std::move(metadata));
  if (auto done = co_await authenticate(*transport, authenticator); !done) co_return done.error();
  // Only after success: before authentication, read() fails the connection on a second client
  // KEXINIT.
  transport->authenticated();
  co_return std::make_unique<Connection>(std::move(transport), authenticator.user(), authenticator.permissions(),
                                         authenticator.key());
}

}  // namespace ssh
