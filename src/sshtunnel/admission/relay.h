// The relay socket: a private Unix socket over which a front proxy hands us SSH connections, each
// preceded by a PROXY protocol version 1 line naming the real client. A decoded connection carries that
// client's address as its remote address, so rate limits, handshake limits, logs and plugin events treat
// it exactly like a direct connection from the client.
#pragma once

#include "async/stream.h"
#include "base/error.h"
#include "sshtunnel/admission/ingress_listener.h"
#include "sshtunnel/admission/proxy_header.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace common::sshrelay {

namespace asio = boost::asio;

inline constexpr char kErrRelativePath[] = "SSH relay socket must be an absolute path";
inline constexpr char kErrNonSocket[] = "refusing to replace non-socket ";  // followed by the path
inline constexpr char kErrInUse[] = "SSH relay socket already in use";
inline constexpr char kErrExpectedV1[] = "expected PROXY v1 TCP source";

// A peer has this long to deliver its header; it bounds what a silent or slow peer holds.
inline constexpr std::chrono::seconds kHeaderTimeout{2};
// Connections whose header is still being read, at most.
inline constexpr std::size_t kPendingLimit = 128;
// The read buffer under a relay connection: it holds the header and whatever arrived after it.
inline constexpr std::size_t kReaderBufferSize = 256;

// Opens the relay socket at `path` (absolute): creates missing directories with mode 0700, replaces a
// stale socket file but never another kind of file nor a socket someone still answers on, and leaves the
// new socket with mode 0600. Connections are admitted once their PROXY v1 TCP header has been read.
base::Result<std::unique_ptr<ingress::Listener>> Listen(asio::io_context& io, std::string_view path);

// Reads the PROXY header from a raw relay connection (within kHeaderTimeout) and returns the connection as
// the client's: a `conn`. Only a version 1 TCP header with a real source port is accepted.
asio::awaitable<ingress::DecodeResult> decode(std::unique_ptr<async::Stream> raw);

// A relay connection after its header: reads deliver first the bytes that arrived behind the header (the
// client's SSH identification line often shares a packet with it), then go straight to the socket.
class conn final : public async::Stream {
 public:
  explicit conn(std::unique_ptr<async::Stream> raw) : raw_(std::move(raw)) {}

  executor_type get_executor() override { return raw_->get_executor(); }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override {
    return raw_->write(buffers);
  }
  async::error_code shutdown_write() override { return raw_->shutdown_write(); }
  void close() override { raw_->close(); }
  // The client, "ip:port" ("[v6]:port"), and the address it connected to, from the header.
  std::string remote_address() const override { return sourceText_; }
  std::string local_address() const override { return destText_; }

  const asio::ip::tcp::endpoint& source() const { return source_; }
  const asio::ip::tcp::endpoint& dest() const { return dest_; }

 private:
  friend asio::awaitable<ingress::DecodeResult> decode(std::unique_ptr<async::Stream> raw);

  // Fills `r` until it holds a complete header, leaving the bytes after it buffered.
  asio::awaitable<base::Result<ProxyHeader>> readHeader();

  std::unique_ptr<async::Stream> raw_;
  struct Reader {
    std::array<char, kReaderBufferSize> buf;
    std::size_t begin = 0;  // unread bytes are buf[begin, end)
    std::size_t end = 0;
  } r;
  asio::ip::tcp::endpoint source_;
  asio::ip::tcp::endpoint dest_;
  std::string sourceText_;
  std::string destText_;
};

}  // namespace common::sshrelay
