// Stream over an Asio socket (TCP or Unix stream). TCP sockets get TCP_NODELAY: without it a small
// request/response exchange can wait for the peer's delayed ACK (~40 ms).
#pragma once

#include "async/stream.h"
#include "async/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <type_traits>

namespace async {

// "host:port", with brackets around IPv6 hosts.
std::string format_endpoint(const asio::ip::tcp::endpoint& ep);
std::string format_endpoint(const asio::local::stream_protocol::endpoint& ep);

// TCP_NODELAY on a TCP socket (any layer that writes a response in more than one piece needs it, TLS
// included); other sockets are left alone.
template <class Socket>
void set_no_delay(Socket& socket) {
  if constexpr (std::is_same_v<typename Socket::protocol_type, asio::ip::tcp>) {
    error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

template <class Socket>
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) { set_no_delay(socket_); }

  executor_type get_executor() override { return socket_.get_executor(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, async::use_tuple);
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, async::use_tuple);
    co_return IoResult{ec, n};
  }

  error_code shutdown_write() override {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    return ec;
  }

  void close() override {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::string remote_address() const override {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    return ec ? std::string() : format_endpoint(ep);
  }
  std::string local_address() const override {
    error_code ec;
    auto ep = socket_.local_endpoint(ec);
    return ec ? std::string() : format_endpoint(ep);
  }

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

using TcpStream = SocketStream<asio::ip::tcp::socket>;
using UnixStream = SocketStream<asio::local::stream_protocol::socket>;

}  // namespace async
