// The byte-stream abstraction every protocol layer runs over: a TCP or Unix socket, a socket whose first
// bytes were already read, a PROXY-relay connection, a stream with deadlines, an SSH channel.
//
// Calls are per operation (one virtual call per read or write, never per byte). At most one read and one
// write may be outstanding at a time, each from its own coroutine; close() may be called at any time from
// the stream's executor and makes outstanding operations complete with an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string>

namespace async {

namespace asio = boost::asio;
using boost::system::error_code;

struct IoResult {
  error_code ec;
  std::size_t bytes = 0;
};

class Stream {
 public:
  using executor_type = asio::any_io_executor;

  virtual ~Stream() = default;

  virtual executor_type get_executor() = 0;

  // Reads at least one byte unless it fails; the end of the stream is asio::error::eof.
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;

  // Writes every byte of every buffer in order, as one gather write where the stream allows it.
  // On error, bytes tells how much was written.
  virtual asio::awaitable<IoResult> write(std::span<const asio::const_buffer> buffers) = 0;

  // Half-close: the peer sees the end of the stream; reading goes on.
  virtual error_code shutdown_write() = 0;

  // Ends the stream in both directions. Idempotent.
  virtual void close() = 0;

  // "host:port" for TCP ("[v6]:port" for IPv6), the socket path or "@" for Unix sockets.
  virtual std::string remote_address() const = 0;
  virtual std::string local_address() const = 0;

  // Convenience for a single buffer (a coroutine, so the buffer outlives the inner call).
  asio::awaitable<IoResult> write_one(asio::const_buffer buffer) {
    co_return co_await write(std::span<const asio::const_buffer>(&buffer, 1));
  }
};

}  // namespace async
