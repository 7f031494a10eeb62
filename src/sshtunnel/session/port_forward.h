// The record of one remote-forward request ("tcpip-forward"), from its arrival until the forward is
// cancelled or its connection ends, and the "forwarded-tcpip" channels opened through it.
#pragma once

#include "async/completion.h"
#include "async/context.h"
#include "async/stream.h"
#include "base/error.h"
#include "ssh/channel.h"
#include "ssh/connection.h"
#include "sshtunnel/tunnels/tunnel_traffic.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sshtunnel::ssh2 {

namespace asio = boost::asio;

// Answers the "tcpip-forward" request that created a record: success or failure, with a payload.
using ReplyFunc = std::function<base::Result<void>(bool ok, std::string_view payload)>;

class Conn;

// Shared by reference between the tasks that use it. The forward handler sets Port and Addr before it
// publishes the record (routing table, listeners, alias table); afterwards the fields are only read.
struct PortForward {
  std::shared_ptr<async::Context> Ctx;  // the forward's lifetime; a child of the connection context
  std::function<void()> Cancel;         // ends Ctx; harmless to call again
  ReplyFunc Replier;
  std::string ReqAddr;  // as the client sent it
  std::uint32_t ReqPort = 0;
  std::uint32_t Port = 0;  // the bound port once a port-0 TCP forward is listening
  std::string Addr;        // lower-case ReqAddr; the full host name for an HTTP forward
  std::shared_ptr<ssh::ConnectionService> Conn;
  std::string TunnelID;
  std::chrono::system_clock::time_point StartedAt;
  // Counted by the forward's copies; shared with the live-tunnel registry, and with copies that may
  // outlive the record by a moment.
  std::shared_ptr<TunnelTraffic> Traffic = std::make_shared<TunnelTraffic>();
  // Set when another connection of the same identity took this forward's name or port over: the forward
  // then ends on purpose, not with its connection, and its name is not kept for it.
  std::atomic<bool> TakenOver{false};
  // A public TCP forward's: fires once the port is free again (its listener closed, or it ended without
  // one), so that a forward taking the port over binds only then.
  async::Completion ListenerClosed;

  // Answers the request; call exactly once. Errors (the connection is gone) are for the caller to ignore.
  base::Result<void> Reply(bool ok, std::string_view payload = {}) const;
  // Opens a "forwarded-tcpip" channel to the client. Requests the client makes on it are refused.
  asio::awaitable<base::Result<std::unique_ptr<ssh::Channel>>> GetChannel() const;
  // GetChannel as a stream connection; errors read "couldn't open forwarded-tcpip channel: <cause>".
  asio::awaitable<base::Result<std::unique_ptr<ssh2::Conn>>> GetConn() const;
  // The channel-open data of GetChannel.
  std::string forwardedTCPIPData() const;
};

std::shared_ptr<PortForward> NewPortForward(const std::shared_ptr<async::Context>& parent, ReplyFunc replier,
                                            std::string reqAddr, std::uint32_t reqPort,
                                            std::shared_ptr<ssh::ConnectionService> conn);

// 16 lower-case hexadecimal digits from the cryptographic random source (the UTC time as
// "YYYYMMDDTHHMMSS.nnnnnnnnnZ" if that fails).
std::string NewTunnelID();

// Full Unicode lower-casing of UTF-8 text; bytes that are not valid UTF-8 are kept as they are.
std::string lowerUnicode(std::string_view text);

// The SSH encoding of a single uint32, the payload of a TCP forward's success reply.
std::string uint32Payload(std::uint32_t value);

// One forwarded channel as a stream connection. Closing it closes the channel only; the addresses are the
// SSH connection's.
class Conn final : public async::Stream {
 public:
  Conn(std::shared_ptr<ssh::ConnectionService> connection, std::unique_ptr<ssh::Channel> channel)
      : connection_(std::move(connection)), channel_(std::move(channel)) {}

  executor_type get_executor() override { return channel_->get_executor(); }
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override {
    return channel_->read_some(buffer);
  }
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override {
    return channel_->write(buffers);
  }
  async::error_code shutdown_write() override { return channel_->shutdown_write(); }
  void close() override { channel_->close(); }
  std::string remote_address() const override { return connection_->remote_address(); }
  std::string local_address() const override { return connection_->local_address(); }

  ssh::Channel& channel() { return *channel_; }

 private:
  std::shared_ptr<ssh::ConnectionService> connection_;
  std::unique_ptr<ssh::Channel> channel_;
};

}  // namespace sshtunnel::ssh2
