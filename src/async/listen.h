// Listeners for address settings: "host:port" (TCP; an empty host means every interface) or a Unix socket path.
#pragma once

#include "async/stream.h"
#include "async/stream_listener.h"
#include "base/error.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace sshtunnel {

namespace asio = boost::asio;

using AcceptedSocket = std::variant<asio::ip::tcp::socket, asio::local::stream_protocol::socket>;

class Listener final : public async::StreamListener {
 public:
  using TcpAcceptor = asio::ip::tcp::acceptor;
  using UnixAcceptor = asio::local::stream_protocol::acceptor;

  explicit Listener(TcpAcceptor acceptor) : acceptor_(std::move(acceptor)) {}
  explicit Listener(UnixAcceptor acceptor) : acceptor_(std::move(acceptor)) {}

  // The bound address: "127.0.0.1:8080", "[::]:22", or the socket path.
  std::string Addr() const override;
  bool IsTcp() const { return std::holds_alternative<TcpAcceptor>(acceptor_); }
  base::Result<void> Close() override;

  // Accepts the next connection. Errors that a busy server can recover from (out of descriptors or
  // memory, an aborted connection) are retried with a growing pause; any other error is returned.
  asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> AcceptSocket();
  // The same, as a byte stream (TCP sockets get TCP_NODELAY).
  asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> Accept() override;

  asio::any_io_executor get_executor();

 private:
  std::variant<TcpAcceptor, UnixAcceptor> acceptor_;
};

// Opens a listener: TCP when the address contains a colon anywhere, otherwise a Unix stream socket at that
// path. For a socket path any existing file is removed first and the socket is created with the file
// mode mask cleared, so every local user may connect.
base::Result<std::unique_ptr<Listener>> listen(asio::io_context& io, std::string_view address);

}  // namespace sshtunnel
