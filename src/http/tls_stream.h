// A TLS connection as a byte stream, for the HTTP server and the telemetry client. TLS has no half-close
// of its own, so shutdown_write does nothing; the connection ends whole (after close_notify, when the
// owner sends it).
#pragma once

#include "async/socket_stream.h"
#include "async/stream.h"
#include "async/task.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <string>

namespace sshtunnel::http {

namespace asio = boost::asio;

template <class Socket>
class TlsStream final : public async::Stream {
 public:
  TlsStream(Socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {
    async::set_no_delay(stream_.next_layer());
  }

  asio::awaitable<async::error_code> handshake(asio::ssl::stream_base::handshake_type side = asio::ssl::stream_base::server) {
    auto [ec] = co_await stream_.async_handshake(side, async::use_tuple);
    co_return ec;
  }
  // For settings before the handshake (a client's server name and peer verification).
  asio::ssl::stream<Socket>& ssl() { return stream_; }

  // Sends close_notify and waits for the peer's (bound the wait from outside).
  asio::awaitable<void> close_notify() { co_await stream_.async_shutdown(async::use_tuple); }

  executor_type get_executor() override { return stream_.get_executor(); }

  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, async::use_tuple);
    co_return async::IoResult{ec, n};
  }

  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override {
    // The TLS stream makes a record (and a socket write) of each buffer: a small gathered message (a
    // header and its body, a chunk with its framing) is joined first, so that it leaves as one.
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    if (buffers.size() > 1 && total <= kJoinLimit) {
      joined_.clear();
      for (const auto& b : buffers) joined_.append(static_cast<const char*>(b.data()), b.size());
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(joined_), async::use_tuple);
      co_return async::IoResult{ec, n};
    }
    auto [ec, n] = co_await asio::async_write(stream_, buffers, async::use_tuple);
    co_return async::IoResult{ec, n};
  }

  async::error_code shutdown_write() override { return {}; }

  void close() override {
    async::error_code ignored;
    stream_.next_layer().shutdown(Socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
  }

  std::string remote_address() const override {
    async::error_code ec;
    auto ep = stream_.next_layer().remote_endpoint(ec);
    return ec ? std::string() : async::format_endpoint(ep);
  }
  std::string local_address() const override {
    async::error_code ec;
    auto ep = stream_.next_layer().local_endpoint(ec);
    return ec ? std::string() : async::format_endpoint(ep);
  }

 private:
  // One TLS record's worth of plaintext.
  static constexpr std::size_t kJoinLimit = 16 * 1024;

  asio::ssl::stream<Socket> stream_;
  std::string joined_;  // reused between writes; a connection writes one message at a time
};

}  // namespace sshtunnel::http
