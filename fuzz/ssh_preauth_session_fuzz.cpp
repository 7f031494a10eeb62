// libFuzzer target: the server side of a whole SSH connection before authentication, fed a client's byte
// stream. The input is what the client sends, from its identification line on; it arrives in reads whose
// sizes come from the input's first bytes, so packet and line boundaries fall anywhere. Everything the
// server writes is dropped. A run ends when the server has consumed the stream (its end reads as the
// peer closing) or gave up on it; the server must never crash, hang or hand an unauthenticated connection
// up.
#include "ssh/keys.h"
#include "ssh/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;

// A client that says exactly the input, in pieces, then closes.
class InputStream final : public async::Stream {
 public:
  InputStream(asio::any_io_executor ex, std::string data, std::string pieces)
      : ex_(std::move(ex)), data_(std::move(data)), pieces_(std::move(pieces)) {}

  executor_type get_executor() override { return ex_; }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override {
    if (closed_) co_return async::IoResult{asio::error::bad_descriptor, 0};
    if (at_ == data_.size()) co_return async::IoResult{asio::error::eof, 0};
    std::size_t piece = 1 + (pieces_.empty() ? 4095 : static_cast<unsigned char>(pieces_[next_++ % pieces_.size()]));
    piece = std::min({piece, buffer.size(), data_.size() - at_});
    std::memcpy(buffer.data(), data_.data() + at_, piece);
    at_ += piece;
    co_return async::IoResult{{}, piece};
  }
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override {
    if (closed_) co_return async::IoResult{asio::error::bad_descriptor, 0};
    std::size_t n = 0;
    for (const auto& b : buffers) n += b.size();
    co_return async::IoResult{{}, n};
  }
  async::error_code shutdown_write() override { return {}; }
  void close() override { closed_ = true; }
  std::string remote_address() const override { return "192.0.2.1:1"; }
  std::string local_address() const override { return "192.0.2.2:22"; }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  std::string pieces_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
  bool closed_ = false;
};

const ssh::ServerConfig& config() {
  static const ssh::ServerConfig c = [] {
    ssh::ServerConfig cfg;
    cfg.host_keys = {ssh::PrivateKey::generate_ed25519().value()};
    // Every key is welcome: a signature check is as far as a stranger can take it.
    cfg.public_key_callback = [](const ssh::ConnMetadata&, const ssh::PublicKey&) -> base::Result<ssh::Permissions> {
      return ssh::Permissions{};
    };
    return cfg;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says how many of the next bytes give read sizes.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t sizes = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 16;
  in.remove_prefix(std::min<std::size_t>(1, in.size()));
  sizes = std::min(sizes, in.size());
  std::string pieces(in.substr(0, sizes));
  in.remove_prefix(sizes);

  asio::io_context io;
  bool authenticated = false;
  auto stream = std::make_unique<InputStream>(io.get_executor(), std::string(in), std::move(pieces));
  asio::co_spawn(
      io,
      [&, s = std::move(stream)]() mutable -> asio::awaitable<void> {
        auto conn = co_await ssh::handshake(std::move(s), config());
        authenticated = conn.has_value();
      },
      asio::detached);
  io.run();
  // Without a valid signature over a session the server itself keyed, nobody gets in.
  if (authenticated) __builtin_trap();
  return 0;
}
