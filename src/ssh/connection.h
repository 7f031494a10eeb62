// The SSH connection protocol, server side (RFC 4254): channels and global requests over an authenticated
// Connection.
//
// ConnectionService::start() takes over the Connection and runs its one read loop. What the peer asks for
// comes out of two bounded queues: new channels (accept or reject each) and global requests (reply to
// each); both close when the connection ends. open_channel() opens channels towards the peer.
//
// Threading: the service lives on the connection's strand. Every public member may be called from any
// executor; asynchronous ones run on the strand and complete on the caller's executor.
//
// Limits: a peer that keeps opening channels gets them refused once max_channels are open or
// max_pending_opens wait for an answer; a peer whose global or channel requests pile up beyond their
// limits is disconnected. What a peer can make the server buffer is bounded by those limits and by the
// windows it was granted.
#pragma once

#include "async/bounded_queue.h"
#include "async/completion.h"
#include "base/error.h"
#include "base/ring.h"
#include "ssh/channel.h"
#include "ssh/server.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

struct ConnectionConfig {
  // The window granted to the peer for each channel, and the largest data packet accepted.
  std::uint32_t window_size = 2 * 1024 * 1024;
  std::uint32_t max_packet = 32 * 1024;
  // Channels open at once (either side opened them; an id stays taken until both CLOSEs).
  std::size_t max_channels = 1024;
  // The peer's channel opens not yet accepted or rejected; more are refused with resource shortage.
  std::size_t max_pending_opens = 64;
  // The peer's global requests waiting to be received or answered; more end the connection.
  std::size_t max_global_requests = 64;
  // Per channel: requests waiting to be received, and requests waiting for their reply.
  std::size_t channel_request_queue = 16;
  std::size_t max_owed_channel_replies = 64;
  // The most channel data the peer may have in flight towards us or buffered here, over all channels:
  // windows are granted only within it, and a channel that finds it spent is granted more as others free
  // some. 0 = no limit.
  std::uint64_t buffer_budget = 16 * 1024 * 1024;
  // The window of a "session" channel the peer opens until something reads it: sessions nobody reads yet
  // must not each hold a full window.
  std::uint32_t unread_session_window = 64 * 1024;
};

// A channel the peer asked to open; accept it or reject it. Dropping it unanswered rejects it.
class NewChannel {
 public:
  NewChannel() = default;
  NewChannel(NewChannel&& other) noexcept { *this = std::move(other); }
  NewChannel& operator=(NewChannel&& other) noexcept;
  ~NewChannel();

  const std::string& type() const { return type_; }
  // The type-specific data after the window fields (for "direct-tcpip": host, port, originator).
  const std::string& extra_data() const { return extra_; }

  // OPEN_CONFIRMATION; the channel is usable from any executor.
  asio::awaitable<base::Result<std::unique_ptr<Channel>>> accept();
  // OPEN_FAILURE with a reason code of open_failure:: and a message. Any executor.
  void reject(std::uint32_t reason, std::string_view message);

 private:
  friend class ConnectionService;
  std::weak_ptr<ConnectionService> service_;
  std::string type_;
  std::string extra_;
  std::uint32_t sender_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t max_packet_ = 0;
  bool pending_ = false;
};

// A global request of the peer ("tcpip-forward", "keepalive@openssh.com", ...).
class GlobalRequest {
 public:
  GlobalRequest() = default;
  GlobalRequest(GlobalRequest&& other) noexcept { *this = std::move(other); }
  GlobalRequest& operator=(GlobalRequest&& other) noexcept;
  // A request that wants a reply and got none is answered with failure.
  ~GlobalRequest();

  const std::string& type() const { return type_; }
  bool want_reply() const { return want_reply_; }
  // The type-specific data after the want-reply flag.
  const std::string& payload() const { return payload_; }

  // REQUEST_SUCCESS with the payload, or REQUEST_FAILURE; sent only when the peer asked for a reply, and
  // only after the replies to every earlier request (the peer matches replies by order). Any executor;
  // an error when already answered or the connection is gone.
  base::Result<void> reply(bool ok, std::string_view payload = {});

 private:
  friend class ConnectionService;
  std::weak_ptr<ConnectionService> service_;
  std::string type_;
  std::string payload_;
  bool want_reply_ = false;
  bool pending_ = false;
  std::uint64_t slot_ = 0;
};

// The answer to a global request we sent.
struct RequestReply {
  bool ok = false;
  std::string payload;  // of REQUEST_SUCCESS
};

class ConnectionService : public std::enable_shared_from_this<ConnectionService> {
  struct Passkey {};

 public:
  // Starts serving the connection; call it on the connection's executor.
  static std::shared_ptr<ConnectionService> start(std::unique_ptr<Connection> connection,
                                                  ConnectionConfig config = {});

  ConnectionService(Passkey, std::unique_ptr<Connection> connection, ConnectionConfig config);
  ConnectionService(const ConnectionService&) = delete;
  ConnectionService& operator=(const ConnectionService&) = delete;
  ~ConnectionService();

  async::BoundedQueue<NewChannel>& new_channels() { return new_channels_; }
  async::BoundedQueue<GlobalRequest>& global_requests() { return global_requests_; }

  // Opens a channel towards the peer and waits for its answer. A refusal is an error whose code is of
  // open_failure_category() (see open_refusal_reason()); the connection goes on. With refuse_requests the
  // peer's requests on the channel are refused from its first message on (see Channel::refuse_requests()).
  asio::awaitable<base::Result<std::unique_ptr<Channel>>> open_channel(std::string type, std::string extra_data,
                                                                       bool refuse_requests = false);

  // Sends a global request; with want_reply, waits for the answer.
  asio::awaitable<base::Result<RequestReply>> send_request(std::string type, bool want_reply,
                                                           std::string payload = {});
  // Sends a global request that wants a reply, from a task of its own, and waits for nothing: a peer that
  // stopped reading would hold the send, and one that stopped altogether never answers. The reply, however
  // late, is matched in order and dropped: it matters only as a packet from the peer (see last_arrival()),
  // which makes this the keep-alive probe. While kMaxProbesOwed probes await their replies no more are sent,
  // so a peer that never answers cannot make us remember more. Any executor.
  static constexpr std::size_t kMaxProbesOwed = 16;
  void send_probe(std::string type);

  // Strand only: when the peer's latest packet arrived, stamped from the first stamp_arrivals() on (see
  // Transport::stamp_arrivals()).
  void stamp_arrivals() { connection_->transport().stamp_arrivals(); }
  std::chrono::steady_clock::time_point last_arrival() const { return connection_->transport().last_arrival(); }

  // Ends the connection at once: every channel and waiter gets an error. Idempotent.
  void close();
  // SSH_MSG_DISCONNECT with the reason, then the end.
  asio::awaitable<void> disconnect(std::uint32_t reason, std::string text);
  // Waits for the end of the connection; returns its cause.
  asio::awaitable<base::Error> wait();
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // Facts of the authenticated connection; fixed, so readable from any thread.
  const std::string& user() const { return connection_->user(); }
  const Permissions& permissions() const { return connection_->permissions(); }
  const PublicKey& public_key() const { return connection_->public_key(); }
  const std::string& client_version() const { return connection_->client_version(); }
  const std::string& session_id() const { return connection_->session_id(); }
  const std::string& remote_address() const { return remote_address_; }
  const std::string& local_address() const { return local_address_; }
  const ConnectionConfig& config() const { return config_; }
  asio::any_io_executor get_executor() const { return executor_; }

  // Strand only: the connection the service runs on, and the channel table (for the channel layer).
  Connection& connection() { return *connection_; }
  // For the channel layer: window taken from and given back to the buffer budget (any thread); a channel
  // that got less than it wanted is told when some is given back (strand only). A reservation gets at
  // most `wanted`, and nothing when less than `minimum` is free.
  std::uint32_t reserve_window(std::uint32_t wanted, std::uint32_t minimum = 1);
  // Window beyond the budget, for a channel that has none granted and nothing buffered and finds the budget
  // spent: windows granted cannot be taken back, so channels that sit idle on theirs (kept HTTP backend
  // connections) would otherwise starve a new channel for good. At most a packet each, so the overdraft is
  // bounded by max_channels packets.
  std::uint32_t reserve_floor(std::uint32_t bytes);
  // The most a channel with a window of `window` may have granted and unread at a time (strand only): the
  // whole window, or, while the budget is shared by more channels than it holds whole windows for, an
  // equal share of it (never below two packets). Channels that sit idle (kept HTTP backend connections)
  // then hold no more than their share, and channels opened later still find window to start with.
  std::uint32_t window_target(std::uint32_t window, std::uint32_t max_packet) const;
  void release_window(std::uint64_t bytes);
  void wait_for_budget(std::weak_ptr<ChannelCore> channel);
  std::uint64_t committed_window() const { return committed_.load(std::memory_order_relaxed); }
  void release_channel(std::uint32_t id);
  std::size_t open_channels() const { return open_channels_; }

 private:
  friend class NewChannel;
  friend class GlobalRequest;

  // The read loop; keep holds the service for its whole life.
  asio::awaitable<void> run(std::shared_ptr<ConnectionService> keep);
  // Handles one message of the peer (all but CHANNEL_OPEN, which may wait to send a refusal); an error
  // is a protocol violation.
  base::Result<void> dispatch(const Message& m);
  base::Result<void> on_global_request(std::string_view payload);
  base::Result<void> on_request_reply(bool ok, std::string_view payload);
  asio::awaitable<base::Result<void>> on_channel_open(std::string_view payload);
  base::Result<void> on_channel_message(const Message& m);
  void teardown(base::Error cause);

  std::optional<std::uint32_t> allocate_id();
  ChannelCore::Limits channel_limits() const;
  asio::awaitable<base::Result<std::unique_ptr<Channel>>> accept_channel(std::uint32_t sender, std::uint32_t window,
                                                                         std::uint32_t max_packet, std::string type);
  asio::awaitable<base::Result<std::unique_ptr<Channel>>> open_impl(std::string type, std::string extra_data,
                                                                    bool refuse_requests, detail::OpCancel& op);
  asio::awaitable<base::Result<RequestReply>> request_impl(std::string type, bool want_reply, std::string payload,
                                                           detail::OpCancel& op);
  void open_answered();
  void poke_starved();
  void answer_global(std::uint64_t slot, std::string message);
  asio::awaitable<void> send_global_replies(std::shared_ptr<ConnectionService> keep);
  asio::awaitable<bool> disconnect_impl(std::uint32_t reason, std::string text);
  asio::awaitable<void> bounded_disconnect(std::uint32_t reason, std::string_view text);
  // Sends from a task of its own (for those whose sender must not wait).
  void send_detached(std::string payload);
  static asio::awaitable<void> send_one(std::shared_ptr<ConnectionService> self, std::string payload);
  static asio::awaitable<void> probe(std::shared_ptr<ConnectionService> self, std::string type);

  std::unique_ptr<Connection> connection_;
  const ConnectionConfig config_;
  const asio::any_io_executor executor_;
  const std::string remote_address_;
  const std::string local_address_;

  async::BoundedQueue<NewChannel> new_channels_;
  async::BoundedQueue<GlobalRequest> global_requests_;

  // Strand only.
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // by local id
  std::vector<std::uint32_t> free_ids_;
  std::size_t open_channels_ = 0;
  std::size_t pending_opens_ = 0;
  detail::ReplyOrder global_replies_;
  bool pumping_ = false;
  struct OurRequest {
    bool done = false;
    RequestReply reply;
  };
  // Ours awaiting the peer's reply, in the order they went out; a probe's place is empty.
  base::Ring<std::shared_ptr<OurRequest>> our_requests_;
  std::size_t probes_owed_ = 0;
  detail::WakeUp answered_;

  // Window granted and data buffered over all channels, against config_.buffer_budget.
  std::atomic<std::uint64_t> committed_{0};
  std::atomic<bool> has_starved_{false};
  std::deque<std::weak_ptr<ChannelCore>> starved_;  // strand only, first come first served

  std::atomic<bool> ended_{false};
  base::Error cause_;  // written before done_ fires
  async::Completion done_;
};

}  // namespace ssh
