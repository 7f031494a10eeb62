// SSH channels, server side (RFC 4254 section 5): one channel's windows, data, end of file, close and
// requests. A Channel is an async::Stream, so it plugs into the same copy loops as a socket.
//
// Threading: a channel's state belongs to its connection's strand (ConnectionService::get_executor()).
// Every public operation may be called from any executor: it runs on the strand and completes on the
// caller's executor. A caller already running on the strand (and not cancellable) runs the operation
// inline, without the two hops.
//
// Flow control: the peer may send only as much as the window we granted, and we grant more only as the
// local reader consumes what arrived, so a reader that stops stalls only its own channel: the connection
// keeps reading, and what one channel buffers is bounded by its window. All windows of a connection come
// out of its buffer budget (ConnectionConfig::buffer_budget): a channel granted less than its full window
// is granted the rest as other channels' readers free some. Writes wait for the peer's window and are cut
// to the peer's maximum packet size.
#pragma once

#include "async/bounded_queue.h"
#include "async/stream.h"
#include "base/error.h"
#include "base/ring.h"
#include "ssh/buffer.h"
#include "ssh/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_category.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ssh {

using boost::system::error_code;

class ConnectionService;
class ChannelCore;

// Reason codes of SSH_MSG_CHANNEL_OPEN_FAILURE.
namespace open_failure {
inline constexpr std::uint32_t kAdministrativelyProhibited = 1;
inline constexpr std::uint32_t kConnectFailed = 2;
inline constexpr std::uint32_t kUnknownChannelType = 3;
inline constexpr std::uint32_t kResourceShortage = 4;
}  // namespace open_failure

// A refused channel open is an ordinary outcome: its error carries the peer's reason code as a value of
// this category.
const boost::system::error_category& open_failure_category();
// The peer's reason code when the error is the refusal of a channel open.
std::optional<std::uint32_t> open_refusal_reason(const base::Error& e);

// Extended data type of the standard error stream.
inline constexpr std::uint32_t kExtendedDataStderr = 1;

// A request the peer made on a channel ("exec", "pty-req", "env", "keepalive@openssh.com", ...).
class ChannelRequest {
 public:
  ChannelRequest() = default;
  ChannelRequest(ChannelRequest&& other) noexcept { *this = std::move(other); }
  ChannelRequest& operator=(ChannelRequest&& other) noexcept;
  // A request that wants a reply and got none is answered with failure: the peer waits for every reply.
  ~ChannelRequest();

  const std::string& type() const { return type_; }
  bool want_reply() const { return want_reply_; }
  // The type-specific data after the want-reply flag.
  const std::string& payload() const { return payload_; }

  // Answers the request (once). Nothing is sent when the peer asked for no reply. Replies leave in the
  // order the requests came, so this one may wait for earlier ones. Any executor.
  base::Result<void> reply(bool ok);

 private:
  friend class ChannelCore;
  std::weak_ptr<ChannelCore> core_;
  std::string type_;
  std::string payload_;
  bool want_reply_ = false;
  bool pending_ = false;  // a reply is owed
  std::uint64_t slot_ = 0;
};

class Channel final : public async::Stream {
 public:
  explicit Channel(std::shared_ptr<ChannelCore> core);
  // Closes the channel.
  ~Channel() override;

  // The connection's strand.
  executor_type get_executor() override;

  // Channel data; the end of the peer's data (its EOF or CLOSE) is asio::error::eof once everything
  // buffered has been read. After close(): asio::error::bad_descriptor (operation_aborted for a read that
  // was waiting). When the connection is lost, buffered data first, then asio::error::connection_aborted.
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer) override;
  // Channel data, as the peer's window allows. asio::error::shut_down after shutdown_write(),
  // asio::error::broken_pipe once the peer closed the channel.
  asio::awaitable<async::IoResult> write(std::span<const asio::const_buffer> buffers) override;
  // Sends EOF once everything written before has gone out.
  error_code shutdown_write() override;
  // Sends CLOSE (after what was written before); waiting operations complete with operation_aborted.
  // Idempotent.
  void close() override;
  // Those of the SSH connection.
  std::string remote_address() const override;
  std::string local_address() const override;

  // Extended data of the given type (kExtendedDataStderr for standard error), under the same window.
  asio::awaitable<async::IoResult> write_extended(std::uint32_t data_type, std::span<const asio::const_buffer> buffers);
  asio::awaitable<async::IoResult> write_stderr(std::string_view text);

  // The peer's requests on this channel in arrival order; closed when the channel closes. Whoever holds
  // the channel must receive from it (or call refuse_requests()): requests that want a reply hold up the
  // replies to later ones until they are answered.
  async::BoundedQueue<ChannelRequest>& requests();
  // From now on every request is answered with failure at once (those already queued still go to
  // requests()). For channels whose requests nobody serves, such as forwarded TCP connections.
  void refuse_requests();

  // Sends a channel request ("exit-status", "exit-signal", ...). With want_reply, waits for the peer's
  // answer (true for success); without, true once sent.
  asio::awaitable<base::Result<bool>> send_request(std::string type, bool want_reply, std::string payload = {});

  const std::string& type() const;
  std::uint32_t local_id() const;
  std::uint32_t remote_id() const;

 private:
  std::shared_ptr<ChannelCore> core_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> shut_{false};
};

namespace detail {

// A wake-up for coroutines on the strand: wait() suspends until the next notify(). Waiters re-check their
// condition in a loop, so a spurious wake-up is harmless. Strand only.
class WakeUp {
 public:
  explicit WakeUp(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The per-operation cancellation flag of an operation running on the strand. The caller's cancellation
// slot sets it (by posting to the strand) and wakes whatever the operation waits on. Only waits observe
// it: an operation that is handing packets to the transport finishes that first, since an interrupted
// packet would break the whole connection.
struct OpCancel {
  bool cancelled = false;
  WakeUp* waiting = nullptr;
  void cancel() {
    cancelled = true;
    if (waiting) waiting->notify();
  }
};

// Waits for a notify(); false when the operation was cancelled.
asio::awaitable<bool> wait_for(WakeUp& w, OpCancel& op);

// Runs body(OpCancel&) -> awaitable<T> on the strand and resumes the caller on its own executor.
template <class T, class Body>
asio::awaitable<T> on_strand(asio::any_io_executor strand, Body body) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  auto op = std::make_shared<OpCancel>();
  if (!slot.is_connected()) {
    if (co_await asio::this_coro::executor == strand) co_return co_await body(*op);
  } else {
    slot.assign([strand, weak = std::weak_ptr<OpCancel>(op)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      asio::post(strand, [weak] {
        if (auto o = weak.lock()) o->cancel();
      });
    });
  }
  // The spawned operation gets no cancellation slot of its own: cancellation reaches it only through op,
  // so the transport's socket operations are never interrupted by a caller's timeout.
  T result = co_await asio::co_spawn(strand, body(*op),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

// Replies owed to the peer, released strictly in the order the requests came (RFC 4254 sections 4 and
// 5.4: replies carry no request id), even when a later request is answered first.
class ReplyOrder {
 public:
  // A place in line for a request that wants a reply; nullopt once `limit` replies are owed.
  std::optional<std::uint64_t> reserve(std::size_t limit);
  // Records the reply message for a place; ignored for places already answered or given up.
  void answer(std::uint64_t slot, std::string message);
  // The oldest reply when it is ready to go out.
  std::optional<std::string> pop_ready();
  bool head_ready() const { return !entries_.empty() && entries_.front().has_value(); }
  std::size_t owed() const { return entries_.size(); }
  void clear() {
    entries_.clear();
    first_ = next_;
  }

 private:
  base::Ring<std::optional<std::string>> entries_;
  std::uint64_t first_ = 0;  // slot number of entries_.front()
  std::uint64_t next_ = 0;
};

}  // namespace detail

// One channel's state on the connection's strand. Internal to the connection layer: the connection's read
// loop feeds it the peer's messages (on_* below) and the Channel handle drives it.
class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
 public:
  struct Limits {
    std::uint32_t window_size = 0;   // what we grant the peer, at once and again as it is consumed
    std::uint32_t max_packet = 0;    // the largest data packet we accept
    std::size_t request_queue = 0;   // peer requests waiting to be received
    std::size_t owed_replies = 0;    // peer requests awaiting our reply
    // The first grant when smaller than window_size (0: the whole window); the rest is granted once a
    // reader first reads.
    std::uint32_t initial_window = 0;
  };

  // A channel we are opening (awaiting the peer's confirmation) or one the peer opened and we accept.
  ChannelCore(std::shared_ptr<ConnectionService> service, std::uint32_t local_id, std::string type, Limits limits);
  ~ChannelCore();

  // Internal: the peer's side of the channel is known.
  void set_remote(std::uint32_t remote_id, std::uint32_t window, std::uint32_t max_packet);
  // Internal, once, before the window is announced: takes the first window from the budget; returns it.
  std::uint32_t grant_initial_window();
  // Internal: budget was given back; grant what this channel is owed if it can.
  void budget_freed() { maybe_adjust(); }
  // Internal: the least free budget with which budget_freed() can grant something: a whole step while the
  // peer still has window to send into, otherwise any.
  std::uint32_t budget_wanted() const { return local_window_ > 0 ? grant_step() : 1; }

  // Operations of the Channel handle, on the strand.
  asio::awaitable<async::IoResult> read_some(asio::mutable_buffer buffer, detail::OpCancel& op);
  asio::awaitable<async::IoResult> write(std::uint32_t data_type, std::span<const asio::const_buffer> buffers,
                                         detail::OpCancel& op);
  asio::awaitable<base::Result<bool>> send_request(std::string type, bool want_reply, std::string payload,
                                                   detail::OpCancel& op);
  void shutdown_write();
  void close();
  void refuse_requests() { refuse_requests_ = true; }
  void answer_request(std::uint64_t slot, bool ok);
  // OPEN_CONFIRMATION for a channel the peer opened; the first message of the channel.
  asio::awaitable<base::Result<void>> confirm_open();

  // The peer's messages for this channel, from the connection's read loop. An error is a protocol
  // violation that ends the connection.
  base::Result<void> on_open_confirmation(std::uint32_t remote_id, std::uint32_t window, std::uint32_t max_packet);
  void on_open_failure(std::uint32_t reason, std::string message);
  base::Result<void> on_window_adjust(std::uint32_t bytes);
  base::Result<void> on_data(std::string_view data);
  base::Result<void> on_extended_data(std::uint32_t data_type, std::string_view data);
  base::Result<void> on_eof();
  base::Result<void> on_close();
  base::Result<void> on_request(std::string_view type, bool want_reply, std::string_view payload);
  base::Result<void> on_request_reply(bool ok);
  // The connection ended: every waiter wakes with an error.
  void connection_lost();

  // Waits (on the strand) for the peer's answer to our open; abandons the channel on cancellation.
  asio::awaitable<base::Result<void>> await_open(detail::OpCancel& op);

  bool opening() const { return phase_ == Phase::opening; }
  const std::string& type() const { return type_; }
  std::uint32_t local_id() const { return local_id_; }
  std::uint32_t remote_id() const { return remote_id_; }
  ConnectionService& service() { return *service_; }
  const asio::any_io_executor& executor() const { return executor_; }
  async::BoundedQueue<ChannelRequest>& requests() { return requests_; }

 private:
  enum class Phase { opening, open, refused };
  struct PendingRead {
    asio::mutable_buffer buffer;
    std::size_t got = 0;
  };
  struct OurRequest {
    bool done = false;
    bool ok = false;
  };
  // The channel's send turn: its messages leave in the order their senders took turns, so nothing
  // overtakes data that is still on its way into the transport (during a key exchange bulk data can wait
  // while small messages are queued ahead of it), and nothing follows our CLOSE.
  class TurnGuard;
  asio::awaitable<void> take_turn();
  void end_turn();

  // Sends one message under the channel's turn unless our CLOSE is already out; false when not sent.
  asio::awaitable<base::Result<bool>> send_message(std::string payload);
  // Data the reader took: grants window back once half of it was used.
  void consumed(std::size_t n);
  void maybe_adjust();
  // Tasks of their own (keep: the channel stays alive until they end).
  asio::awaitable<void> send_adjusts(std::shared_ptr<ChannelCore> keep);
  asio::awaitable<void> send_eof(std::shared_ptr<ChannelCore> keep);
  asio::awaitable<void> send_close(std::shared_ptr<ChannelCore> keep);
  asio::awaitable<void> send_replies(std::shared_ptr<ChannelCore> keep);
  void queue_close();
  void pump_replies();
  void release_if_done();
  void end_requests();
  std::string header(std::uint8_t type) const;
  // The error a write gets in the current state, if any.
  error_code write_blocked() const;

  std::shared_ptr<ConnectionService> service_;
  asio::any_io_executor executor_;
  const std::uint32_t local_id_;
  std::uint32_t remote_id_ = 0;
  const std::string type_;
  const Limits limits_;
  Phase phase_ = Phase::opening;
  bool abandoned_ = false;  // our open's caller gave up before the answer
  std::uint32_t refusal_reason_ = 0;
  std::string refusal_message_;

  // Our sending side.
  std::uint64_t remote_window_ = 0;  // bytes the peer still accepts, at most 2^32-1
  std::uint32_t remote_max_packet_ = 0;
  bool eof_queued_ = false;
  bool eof_sent_ = false;
  bool close_queued_ = false;  // we decided to close; the CLOSE leaves under the turn
  bool close_sent_ = false;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  detail::WakeUp turn_;
  detail::WakeUp writable_;

  // Our receiving side: the peer may send local_window_ more bytes; buffered ones wait for the reader,
  // unacked ones were read but not yet granted back, and owed ones were never granted (the budget was
  // spent, or no reader has come yet). The four add up to limits_.window_size. local_window_ and the
  // buffered bytes are what the channel holds of the connection's budget.
  std::uint32_t local_window_ = 0;
  std::uint32_t unacked_ = 0;
  std::uint32_t owed_ = 0;
  bool reader_seen_ = true;  // false until the first read when initial_window held back part of the window
  // What may be granted now: what was read or is owed, up to the channel's target of window granted and
  // unread; and the least worth a WINDOW_ADJUST (half the target).
  std::uint32_t window_target() const;
  std::uint32_t grantable() const;
  std::uint32_t grant_step() const;
  // What the next WINDOW_ADJUST would grant, were there no target.
  std::uint32_t wanted_window() const { return unacked_ + (reader_seen_ ? owed_ : 0); }
  bool adjusting_ = false;
  ByteBuffer rbuf_;
  std::size_t rpos_ = 0;
  PendingRead* pending_read_ = nullptr;
  detail::WakeUp readable_;

  bool peer_eof_ = false;
  bool peer_closed_ = false;
  bool local_closed_ = false;  // the handle was closed
  bool lost_ = false;          // the connection ended
  bool released_ = false;      // our id went back to the connection

  // Requests both ways.
  async::BoundedQueue<ChannelRequest> requests_;
  bool refuse_requests_ = false;
  detail::ReplyOrder replies_;
  bool pumping_ = false;
  base::Ring<std::shared_ptr<OurRequest>> our_requests_;  // ours that await the peer's reply, in order
  detail::WakeUp answered_;
};

}  // namespace ssh
