/*
 * Carries data, window grants, requests and the closing handshake of one SSH channel. Channel is
 * the user's handle; its operations run on the executor of ChannelCore, which holds the state
 * without locks. The on_* methods apply the peer's messages to that state and wake coroutines
 * waiting on readable_, writable_ or answered_, which then look at it again. Outgoing messages
 * take a ticket in take_turn() and leave in that order. Receive window is borrowed from a budget
 * kept by the ConnectionService and returned as data is read or dropped.
 */
#include "ssh/channel.h"

#include "async/task.h"
#include "ssh/connection.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace ssh {
namespace {

// The peer's window is a uint32: a WINDOW_ADJUST past it is capped rather than wrapped.
constexpr std::uint64_t kMaxWindow = 0xffffffffu;
// Data packets handed to the transport in one call. A burst is sealed into the transport's write buffer
// at once, so this bounds what one channel adds to it (8 × 32 KiB with the usual maximum packet) while
// keeping a bulk transfer at a few large writes.
constexpr std::size_t kBurstPackets = 8;
// Buffers of one write gathered into the packets of one burst: a message handed over in many small pieces
// (an HTTP header, one buffer per field) leaves as one packet rather than one per piece.
constexpr std::size_t kBurstPieces = 64;
constexpr std::size_t kDataHeader = 9;       // byte, uint32 recipient, uint32 length
constexpr std::size_t kExtendedHeader = 13;  // byte, uint32 recipient, uint32 type, uint32 length

// Big-endian, as SSH encodes a uint32: 0x00000102 becomes 0, 0, 1, 2. The caller provides four
// writable bytes at p.
void put_u32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Lets the peer's reason number travel as an error code inside base::Error, where
// open_refusal_reason() finds it again.
class OpenFailureCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ssh.channel_open"; }
  std::string message(int value) const override {
    switch (value) {
      case open_failure::kAdministrativelyProhibited:
        return "administratively prohibited";
      case open_failure::kConnectFailed:
        return "connect failed";
      case open_failure::kUnknownChannelType:
        return "unknown channel type";
      case open_failure::kResourceShortage:
        return "resource shortage";
      default:
        return "refused (reason " + std::to_string(value) + ")";
    }
  }
};

}  // namespace

// Categories are compared by identity, so all refusals must refer to this single instance.
const boost::system::error_category& open_failure_category() {
  static const OpenFailureCategory category;
  return category;
}

// An empty result means that the open failed for some other reason than the peer's refusal, such
// as a cancellation or a lost connection.
std::optional<std::uint32_t> open_refusal_reason(const base::Error& e) {
  if (e.code().category() != open_failure_category()) return std::nullopt;
  return static_cast<std::uint32_t>(e.code().value());
}

namespace detail {

// The timer's result is discarded: a wake-up only says that something may have changed, and
// whoever waits checks its own condition.
asio::awaitable<void> WakeUp::wait() { co_await timer_.async_wait(async::use_tuple); }

// op.waiting names the WakeUp only while this coroutine sleeps on it. The flag is tested before
// sleeping, so an earlier cancellation is not missed, and again afterwards. A notify and a
// cancellation can coincide, so false does not prove that the awaited event failed to happen.
asio::awaitable<bool> wait_for(WakeUp& w, OpCancel& op) {
  if (op.cancelled) co_return false;
  op.waiting = &w;
  co_await w.wait();
  op.waiting = nullptr;
  co_return !op.cancelled;
}

// SSH replies to channel requests carry no number and are matched by order, so each request
// wanting one takes a slot on arrival. Slots count upwards without reuse, and the limit bounds how
// many may be outstanding.
std::optional<std::uint64_t> ReplyOrder::reserve(std::size_t limit) {
  if (entries_.size() >= limit) return std::nullopt;
  entries_.emplace_back();
  return next_++;
}

void ReplyOrder::answer(std::uint64_t slot, std::string message) {
  // A slot already popped, or not yet given out, is ignored. With first_ 5 and next_ 8, slot 6 is
  // entries_[1].
  if (slot < first_ || slot >= next_) return;
  auto& entry = entries_[slot - first_];
  // The first answer stands; a later one for the same slot changes nothing.
  if (!entry) entry = std::move(message);
}

// Only the oldest slot may leave. If slot 6 is answered before slot 5, it stays here until 5 has
// been answered and popped.
std::optional<std::string> ReplyOrder::pop_ready() {
  if (!head_ready()) return std::nullopt;
  std::string m = std::move(*entries_.front());
  entries_.pop_front();
  ++first_;
  return m;
}

}  // namespace detail

// ---- ChannelRequest ----

ChannelRequest& ChannelRequest::operator=(ChannelRequest&& other) noexcept {
  if (this != &other) {
    // The request being overwritten is refused first: its slot, left unanswered, would hold back
    // the replies to all later requests.
    if (pending_) reply(false);
    core_ = std::move(other.core_);
    type_ = std::move(other.type_);
    payload_ = std::move(other.payload_);
    want_reply_ = other.want_reply_;
    // Taking the flag away from the source keeps its destructor from answering the same slot
    // again.
    pending_ = std::exchange(other.pending_, false);
    slot_ = other.slot_;
  }
  return *this;
}

ChannelRequest::~ChannelRequest() {
  if (pending_) reply(false);
}

// The answer is posted to the core's executor, so success means that it was queued, not that it
// was sent. The request counts as answered even if the channel turns out to be gone.
base::Result<void> ChannelRequest::reply(bool ok) {
  if (!want_reply_) return {};
  if (!pending_) return base::Error("channel request already answered");
  pending_ = false;
  auto core = core_.lock();
  if (!core) return base::Error("channel closed");
  asio::post(core->executor(), [core, slot = slot_, ok] { core->answer_request(slot, ok); });
  return {};
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}

// The posted close holds its own reference to the core, so the CLOSE can still go out after the
// handle is gone.
Channel::~Channel() { close(); }

Channel::executor_type Channel::get_executor() { return core_->executor(); }

asio::awaitable<async::IoResult> Channel::read_some(asio::mutable_buffer buffer) {
  // A quick test outside the executor; the core looks at its own state again, as a close may come
  // in between.
  if (closed_.load(std::memory_order_relaxed)) co_return async::IoResult{asio::error::bad_descriptor, 0};
  // Without this, an empty buffer could be left waiting for data it has no room for.
  if (buffer.size() == 0) co_return async::IoResult{};
  // The coroutine's own reference keeps the core alive if the Channel is destroyed during the
  // read.
  auto core = core_;
  co_return co_await detail::on_strand<async::IoResult>(
      core->executor(), [&](detail::OpCancel& op) { return core->read_some(buffer, op); });
}

asio::awaitable<async::IoResult> Channel::write(std::span<const asio::const_buffer> buffers) {
  // Data type 0 stands for ordinary channel data and selects the shorter header in
  // ChannelCore::write().
  co_return co_await write_extended(0, buffers);
}

asio::awaitable<async::IoResult> Channel::write_extended(std::uint32_t data_type,
                                                         std::span<const asio::const_buffer> buffers) {
  if (closed_.load(std::memory_order_relaxed)) co_return async::IoResult{asio::error::bad_descriptor, 0};
  if (shut_.load(std::memory_order_relaxed)) co_return async::IoResult{asio::error::shut_down, 0};
  auto core = core_;
  co_return co_await detail::on_strand<async::IoResult>(
      core->executor(), [&](detail::OpCancel& op) { return core->write(data_type, buffers, op); });
}

asio::awaitable<async::IoResult> Channel::write_stderr(std::string_view text) {
  // Only a view is taken: the text must stay valid until the write has finished.
  const asio::const_buffer b(text.data(), text.size());
  co_return co_await write_extended(kExtendedDataStderr, std::span<const asio::const_buffer>(&b, 1));
}

async::error_code Channel::shutdown_write() {
  if (closed_.load(std::memory_order_relaxed)) return asio::error::bad_descriptor;
  // The flag is set before the core hears of it, so later writes on this handle fail at once. A
  // second call succeeds without posting anything.
  if (shut_.exchange(true)) return {};
  asio::post(core_->executor(), [core = core_] { core->shutdown_write(); });
  return {};
}

void Channel::close() {
  if (closed_.exchange(true)) return;
  asio::post(core_->executor(), [core = core_] { core->close(); });
}

std::string Channel::remote_address() const { return core_->service().remote_address(); }
std::string Channel::local_address() const { return core_->service().local_address(); }

async::BoundedQueue<ChannelRequest>& Channel::requests() { return core_->requests(); }

void Channel::refuse_requests() {
  asio::post(core_->executor(), [core = core_] { core->refuse_requests(); });
}

asio::awaitable<base::Result<bool>> Channel::send_request(std::string type, bool want_reply, std::string payload) {
  if (closed_.load(std::memory_order_relaxed)) co_return base::Error("channel closed");
  auto core = core_;
  co_return co_await detail::on_strand<base::Result<bool>>(core->executor(), [&](detail::OpCancel& op) {
    return core->send_request(std::move(type), want_reply, std::move(payload), op);
  });
}

const std::string& Channel::type() const { return core_->type(); }
std::uint32_t Channel::local_id() const { return core_->local_id(); }
std::uint32_t Channel::remote_id() const { return core_->remote_id(); }

// ---- ChannelCore ----

class ChannelCore::TurnGuard {
 public:
  // Made right after take_turn() returns. The destructor passes the turn on at every exit, early
  // returns included; a turn that was not passed on would leave every later sender waiting.
  explicit TurnGuard(ChannelCore* core) : core_(core) {}
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { core_->end_turn(); }

 private:
  ChannelCore* core_;
};

ChannelCore::ChannelCore(std::shared_ptr<ConnectionService> service, std::uint32_t local_id, std::string type,
                         Limits limits)
    : service_(std::move(service)),
      executor_(service_->get_executor()),
      local_id_(local_id),
      type_(std::move(type)),
      limits_(limits),
      turn_(executor_),
      writable_(executor_),
      readable_(executor_),
      requests_(executor_, std::max<std::size_t>(limits.request_queue, 1)),
      answered_(executor_) {}

// Returns what the peer may still send plus what was received but not read. close() and on_close()
// zero the parts they give back, so nothing is returned twice.
ChannelCore::~ChannelCore() { service_->release_window(std::uint64_t{local_window_} + (rbuf_.size() - rpos_)); }

// Must run before confirm_open(), which announces local_window_. It needs a shared_ptr owner for
// weak_from_this(), so it cannot be called from the constructor.
std::uint32_t ChannelCore::grant_initial_window() {
  const bool partial = limits_.initial_window > 0 && limits_.initial_window < limits_.window_size;
  const std::uint32_t wanted = std::min(partial ? limits_.initial_window : limits_.window_size, window_target());
  // With a smaller initial window configured, the rest is held back until read_some() shows that
  // somebody reads.
  reader_seen_ = !partial;
  local_window_ = service_->reserve_window(wanted);
  // A channel opened while idle ones hold the whole budget still starts with a packet's window.
  if (local_window_ == 0) local_window_ = service_->reserve_floor(std::min(wanted, limits_.max_packet));
  owed_ = limits_.window_size - local_window_;
  // A weak reference, so that waiting for budget does not keep the channel alive.
  if (local_window_ < wanted) service_->wait_for_budget(weak_from_this());
  return local_window_;
}

// Has to come before any message is sent, since header() writes remote_id_. The open phase also
// lets maybe_adjust() start granting.
void ChannelCore::set_remote(std::uint32_t remote_id, std::uint32_t window, std::uint32_t max_packet) {
  remote_id_ = remote_id;
  remote_window_ = window;
  remote_max_packet_ = max_packet;
  phase_ = Phase::open;
}

// First come, first served: ticket 3 waits until serving_ reaches 3. The loop is needed because a
// wake-up may be meant for another ticket. The wait takes no OpCancel: a ticket given up halfway
// would never be served, and those behind it would be stuck.
asio::awaitable<void> ChannelCore::take_turn() {
  const std::uint64_t ticket = next_ticket_++;
  while (serving_ != ticket) co_await turn_.wait();
}

void ChannelCore::end_turn() {
  ++serving_;
  turn_.notify();
}

// The five bytes that begin every message to the peer's channel number; callers append their own
// fields.
std::string ChannelCore::header(std::uint8_t type) const {
  std::string m(5, '\0');
  m[0] = static_cast<char>(type);
  put_u32(m.data() + 1, remote_id_);
  return m;
}

// False means that the message was dropped because our CLOSE is out or the connection is lost; an
// error means that the send itself failed. The state is tested after the turn has come, as it can
// change during the wait.
asio::awaitable<base::Result<bool>> ChannelCore::send_message(std::string payload) {
  co_await take_turn();
  TurnGuard guard(this);
  if (close_sent_ || lost_) co_return false;
  auto sent = co_await service_->connection().send(std::string_view(payload));
  if (!sent) co_return sent.error();
  co_return true;
}

asio::awaitable<base::Result<void>> ChannelCore::confirm_open() {
  std::string m;
  wire::Writer w(m);
  w.byte(msg::kChannelOpenConfirmation);
  w.uint32(remote_id_);
  w.uint32(local_id_);
  w.uint32(local_window_);
  w.uint32(limits_.max_packet);
  auto sent = co_await send_message(std::move(m));
  if (!sent) co_return sent.error();
  if (!*sent) co_return base::Error("connection closed");
  co_return base::Result<void>();
}

asio::awaitable<async::IoResult> ChannelCore::read_some(asio::mutable_buffer buffer, detail::OpCancel& op) {
  // A reader has come: the rest of the window is granted now (or as soon as the budget allows).
  if (!reader_seen_) {
    reader_seen_ = true;
    maybe_adjust();
  }
  for (;;) {
    if (local_closed_) co_return async::IoResult{asio::error::bad_descriptor, 0};
    // Buffered bytes come before the end-of-file and lost-connection tests, so data received
    // earlier is still delivered.
    if (rpos_ < rbuf_.size()) {
      const std::size_t n = std::min(buffer.size(), rbuf_.size() - rpos_);
      std::memcpy(buffer.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
      if (rpos_ == rbuf_.size()) {
        // An idle channel keeps no buffer.
        rbuf_.release();
        rpos_ = 0;
      }
      consumed(n);
      co_return async::IoResult{{}, n};
    }
    if (peer_eof_ || peer_closed_) co_return async::IoResult{asio::error::eof, 0};
    if (lost_) co_return async::IoResult{asio::error::connection_aborted, 0};
    // There is one slot for a waiting reader, so a second concurrent read fails instead of
    // displacing the first.
    if (pending_read_) co_return async::IoResult{asio::error::in_progress, 0};
    // Lives in this coroutine's frame. on_data() copies straight into the caller's buffer through
    // it, which saves a pass through rbuf_.
    PendingRead pending{buffer};
    pending_read_ = &pending;
    const bool woke = co_await detail::wait_for(readable_, op);
    // The pointer must not outlive the frame. on_data() may already have cleared it and another
    // reader may have registered since, hence the comparison.
    if (pending_read_ == &pending) pending_read_ = nullptr;
    // Data copied straight into the buffer counts even when a cancellation came with it.
    if (pending.got > 0) co_return async::IoResult{{}, pending.got};
    if (!woke || local_closed_) co_return async::IoResult{asio::error::operation_aborted, 0};
  }
}

// Read bytes go back to the shared budget at once, while the peer gets them as new window only
// when a grant is sent; unacked_ counts them until then.
void ChannelCore::consumed(std::size_t n) {
  service_->release_window(n);
  unacked_ += static_cast<std::uint32_t>(n);
  maybe_adjust();
}

void ChannelCore::maybe_adjust() {
  // Granting in steps of half the channel's target keeps WINDOW_ADJUST traffic low while the peer always
  // has some window left to send into.
  // Grants need the peer's channel number: none before it confirmed our open.
  if (phase_ != Phase::open) return;
  // With a target of 64 KiB, nothing is sent until 32 KiB can be granted. adjusting_ keeps a
  // single send_adjusts() running, and its loop picks up what becomes grantable meanwhile.
  if (adjusting_ || grantable() < grant_step()) return;
  if (peer_eof_ || peer_closed_ || close_queued_ || lost_) return;
  adjusting_ = true;
  async::spawn(executor_, send_adjusts(shared_from_this()), "send_adjusts");
}

std::uint32_t ChannelCore::window_target() const { return service_->window_target(limits_.window_size, limits_.max_packet); }

// At least 1, so that a grantable() of 0 is below the step and ends the loop in send_adjusts().
std::uint32_t ChannelCore::grant_step() const { return std::max<std::uint32_t>(window_target() / 2, 1); }

// Unread bytes count as outstanding, so a slow reader holds the peer back. With a target of 100, a
// window of 30 and 20 bytes unread, at most 50 may be granted. The early 0 also keeps the unsigned
// subtraction from wrapping.
std::uint32_t ChannelCore::grantable() const {
  const std::uint64_t outstanding = std::uint64_t{local_window_} + (rbuf_.size() - rpos_);
  const std::uint64_t target = window_target();
  return outstanding >= target ? 0 : std::min<std::uint32_t>(wanted_window(), static_cast<std::uint32_t>(target - outstanding));
}

// The unnamed parameter keeps the core alive while the coroutine runs. The turn is held for the
// whole loop.
asio::awaitable<void> ChannelCore::send_adjusts(std::shared_ptr<ChannelCore>) {
  co_await take_turn();
  TurnGuard guard(this);
  while (!(peer_eof_ || peer_closed_ || close_queued_ || lost_)) {
    const std::uint32_t step = grant_step();
    const std::uint32_t wanted = grantable();
    if (wanted < step) break;
    // Under a spent budget, what others give back comes in pieces of a read each. Granting each piece
    // at once has the peer send ever smaller packets in ever more round trips: a channel that still has
    // window in flight waits for a whole step. One that has none takes what there is, so that it keeps
    // moving even while idle channels hold the rest of the budget.
    const std::uint32_t minimum = local_window_ > 0 ? step : 1;
    std::uint32_t grant = service_->reserve_window(wanted, minimum);
    // Stalled (no window, nothing buffered) under a budget idle channels hold: a packet's worth beyond it.
    if (grant == 0 && local_window_ == 0 && rbuf_.size() == rpos_) {
      grant = service_->reserve_floor(std::min(wanted, limits_.max_packet));
    }
    // Whatever the budget could not cover is owed, and granted when some is given back.
    owed_ = owed_ + unacked_ - grant;
    // Read bytes move into owed_ and the grant comes off it: owed 10, unacked 40 and a grant of 30
    // leave 20 owed.
    unacked_ = 0;
    if (grant < wanted) service_->wait_for_budget(weak_from_this());
    if (grant == 0) break;
    // Raised before the send: the peer may use the new window before this coroutine resumes, and
    // on_data() would reject that data as exceeding the window.
    local_window_ += grant;
    std::string m = header(msg::kChannelWindowAdjust);
    m.resize(9);
    put_u32(m.data() + 5, grant);
    auto sent = co_await service_->connection().send(std::string_view(m));
    if (!sent) break;
  }
  adjusting_ = false;
}

// The first match decides the error, so our own close is reported ahead of a lost connection. A
// spent window is not an error here; write() waits for it.
error_code ChannelCore::write_blocked() const {
  if (local_closed_) return asio::error::operation_aborted;
  if (lost_) return asio::error::connection_aborted;
  if (peer_closed_) return asio::error::broken_pipe;
  if (eof_queued_ || close_queued_) return asio::error::shut_down;
  return {};
}

asio::awaitable<async::IoResult> ChannelCore::write(std::uint32_t data_type, std::span<const asio::const_buffer> buffers,
                                                    detail::OpCancel& op) {
  const std::size_t head_size = data_type ? kExtendedHeader : kDataHeader;
  // The peer's limit is applied to the data alone, ours to the whole payload, so the header is
  // taken off only the latter.
  const std::size_t max_chunk = std::min<std::size_t>(remote_max_packet_, kMaxPayloadLength - head_size);
  std::size_t index = 0;
  std::size_t offset = 0;
  // Afterwards index is either at a buffer with bytes left or at the end. A write of nothing but
  // empty buffers thus succeeds with 0 and sends no packet.
  const auto skip_empty = [&] {
    while (index < buffers.size() && offset == buffers[index].size()) {
      ++index;
      offset = 0;
    }
  };
  skip_empty();
  std::size_t total = 0;
  while (index < buffers.size()) {
    if (auto ec = write_blocked()) co_return async::IoResult{ec, total};
    // Waited for before taking a turn: a writer holding the turn without window would keep CLOSE,
    // requests and window grants from leaving.
    if (remote_window_ == 0) {
      const bool woke = co_await detail::wait_for(writable_, op);
      if (!woke) co_return async::IoResult{asio::error::operation_aborted, total};
      continue;
    }
    // One turn per burst: other messages can go out between bursts, and two concurrent writes may
    // interleave there.
    co_await take_turn();
    TurnGuard guard(this);
    // State may have changed while waiting for the turn; our EOF or CLOSE may be out by now.
    if (auto ec = write_blocked()) co_return async::IoResult{ec, total};
    // The packets are views into these arrays and the caller's buffers, so all of them must stay
    // in place until the send returns.
    std::array<std::array<char, kExtendedHeader>, kBurstPackets> heads;
    std::array<OutPacket, kBurstPackets> packets;
    std::array<std::string_view, kBurstPieces> pieces;
    std::size_t used_pieces = 0;
    std::size_t count = 0;
    std::size_t bytes = 0;
    // With a window of 100000, a chunk limit of 32768 and one large buffer, this builds three full
    // packets and one of 1696 bytes, then stops with the window at 0.
    while (count < kBurstPackets && index < buffers.size() && remote_window_ > 0 && used_pieces < pieces.size()) {
      // One packet: as much of the following buffers as the window, the packet size and the pieces allow.
      const std::size_t limit = std::min(static_cast<std::size_t>(remote_window_), max_chunk);
      const std::size_t first_piece = used_pieces;
      std::size_t n = 0;
      while (n < limit && index < buffers.size() && used_pieces < pieces.size()) {
        const std::size_t take = std::min(buffers[index].size() - offset, limit - n);
        pieces[used_pieces++] = std::string_view(static_cast<const char*>(buffers[index].data()) + offset, take);
        n += take;
        offset += take;
        skip_empty();
      }
      char* h = heads[count].data();
      h[0] = static_cast<char>(data_type ? msg::kChannelExtendedData : msg::kChannelData);
      put_u32(h + 1, remote_id_);
      if (data_type) {
        put_u32(h + 5, data_type);
        put_u32(h + 9, static_cast<std::uint32_t>(n));
      } else {
        put_u32(h + 5, static_cast<std::uint32_t>(n));
      }
      packets[count] = OutPacket{std::string_view(h, head_size), {},
                                 std::span<const std::string_view>(pieces.data() + first_piece, used_pieces - first_piece)};
      ++count;
      bytes += n;
      // Spent before the send is awaited, so another writer testing the window meanwhile sees only
      // what is left.
      remote_window_ -= n;
    }
    // Another writer can use up the window while this one waits for its turn; go back and wait for
    // more.
    if (count == 0) continue;
    auto sent = co_await service_->connection().send(std::span<const OutPacket>(packets.data(), count));
    // total holds finished bursts only; the bytes of the failed one are not counted.
    if (!sent) co_return async::IoResult{asio::error::connection_aborted, total};
    total += bytes;
  }
  co_return async::IoResult{{}, total};
}

asio::awaitable<base::Result<bool>> ChannelCore::send_request(std::string type, bool want_reply, std::string payload,
                                                              detail::OpCancel& op) {
  std::string m = header(msg::kChannelRequest);
  wire::Writer w(m);
  w.string(type);
  w.boolean(want_reply);
  w.raw(payload);
  std::shared_ptr<OurRequest> mine;
  {
    // The turn covers only the sending. Held until the reply came, it would block everything else
    // this channel has to send.
    co_await take_turn();
    TurnGuard guard(this);
    if (lost_) co_return base::Error("connection closed");
    if (local_closed_ || peer_closed_ || close_sent_) co_return base::Error("channel closed");
    if (want_reply) {
      mine = std::make_shared<OurRequest>();
      // Queued before the send and within the same turn, so the queue has the order of the wire
      // and a fast reply finds its entry.
      our_requests_.push_back(mine);
    }
    auto sent = co_await service_->connection().send(std::string_view(m));
    if (!sent) co_return sent.error();
  }
  if (!want_reply) co_return true;
  while (!mine->done) {
    if (lost_) co_return base::Error("connection closed");
    if (local_closed_ || peer_closed_) co_return base::Error("channel closed");
    const bool woke = co_await detail::wait_for(answered_, op);
    // A reply that arrived together with the cancellation still counts. Otherwise the entry stays
    // in our_requests_, so that the late reply is matched to it and not to the next request.
    if (!woke && !mine->done) co_return base::Error("channel request cancelled", asio::error::operation_aborted);
  }
  co_return mine->ok;
}

void ChannelCore::shutdown_write() {
  if (eof_queued_ || close_queued_ || lost_) return;
  // Set at once, while the EOF waits its turn: a write queued for a turn sees the flag and ends
  // with shut_down, but a burst already being sent goes out ahead of the EOF.
  eof_queued_ = true;
  writable_.notify();
  async::spawn(executor_, send_eof(shared_from_this()), "send_eof");
}

asio::awaitable<void> ChannelCore::send_eof(std::shared_ptr<ChannelCore>) {
  co_await take_turn();
  TurnGuard guard(this);
  // No EOF may follow our CLOSE, which can be out by the time the turn comes.
  if (close_sent_ || lost_) co_return;
  eof_sent_ = true;
  const std::string m = header(msg::kChannelEof);
  auto sent = co_await service_->connection().send(std::string_view(m));
  (void)sent;
}

void ChannelCore::close() {
  if (local_closed_) return;
  local_closed_ = true;
  // Unread data is dropped and its share of the budget returned. local_window_ stays reserved, as
  // the peer may go on sending until it closes.
  service_->release_window(rbuf_.size() - rpos_);
  rbuf_.release();
  rpos_ = 0;
  readable_.notify();
  writable_.notify();
  answered_.notify();
  end_requests();
  queue_close();
}

// Reached from our own close() and from the peer's CLOSE; the flag makes sure that only one CLOSE
// is sent.
void ChannelCore::queue_close() {
  if (close_queued_ || lost_) return;
  close_queued_ = true;
  writable_.notify();
  async::spawn(executor_, send_close(shared_from_this()), "send_close");
}

asio::awaitable<void> ChannelCore::send_close(std::shared_ptr<ChannelCore>) {
  co_await take_turn();
  TurnGuard guard(this);
  if (!lost_) {
    const std::string m = header(msg::kChannelClose);
    auto sent = co_await service_->connection().send(std::string_view(m));
    (void)sent;
  }
  // Set even if nothing could be sent, so that messages still waiting for a turn are dropped.
  close_sent_ = true;
  release_if_done();
}

void ChannelCore::release_if_done() {
  // The id may be used again only once both sides sent CLOSE.
  if (released_ || !close_sent_ || !peer_closed_) return;
  released_ = true;
  service_->release_channel(local_id_);
}

void ChannelCore::end_requests() {
  requests_.close();
  answered_.notify();
}

void ChannelCore::answer_request(std::uint64_t slot, bool ok) {
  // After a lost connection the slots have been cleared and there is nobody to answer.
  if (lost_) return;
  replies_.answer(slot, header(ok ? msg::kChannelSuccess : msg::kChannelFailure));
  pump_replies();
}

// Starts at most one sender, and only when the oldest slot is answered. An answer further back
// waits for the one that completes the head.
void ChannelCore::pump_replies() {
  if (pumping_ || !replies_.head_ready()) return;
  pumping_ = true;
  async::spawn(executor_, send_replies(shared_from_this()), "send_replies");
}

asio::awaitable<void> ChannelCore::send_replies(std::shared_ptr<ChannelCore>) {
  while (auto m = replies_.pop_ready()) {
    auto sent = co_await send_message(std::move(*m));
    if (!sent || !*sent) break;
  }
  // There is no suspension between the last pop_ready() and this line, so an answer cannot slip in
  // unseen: it is either popped by the loop or starts a new sender.
  pumping_ = false;
}

base::Result<void> ChannelCore::on_open_confirmation(std::uint32_t remote_id, std::uint32_t window,
                                                     std::uint32_t max_packet) {
  // Comes first, because close() and maybe_adjust() below rely on the peer's channel number and
  // the open phase.
  set_remote(remote_id, window, max_packet);
  answered_.notify();
  // Nobody waits for it any more: close it again at once.
  if (abandoned_) {
    close();
  } else {
    maybe_adjust();  // window the budget could not cover when we opened it, if some is free now
  }
  return {};
}

void ChannelCore::on_open_failure(std::uint32_t reason, std::string message) {
  phase_ = Phase::refused;
  refusal_reason_ = reason;
  refusal_message_ = std::move(message);
  // A refused open has no CLOSE exchange, so release_if_done() must do nothing for this channel.
  released_ = true;
  answered_.notify();
}

asio::awaitable<base::Result<void>> ChannelCore::await_open(detail::OpCancel& op) {
  while (phase_ == Phase::opening) {
    if (lost_) co_return base::Error("connection closed");
    const bool woke = co_await detail::wait_for(answered_, op);
    // If the confirmation came in with the cancellation, the phase has already moved on and the
    // open counts. Otherwise abandoned_ tells on_open_confirmation() to close the channel should
    // the peer still accept it.
    if (!woke && phase_ == Phase::opening) {
      abandoned_ = true;
      co_return base::Error("channel open cancelled", asio::error::operation_aborted);
    }
  }
  if (phase_ == Phase::refused) {
    // For example "channel open refused: connect failed (no route)", the last part being the
    // peer's own text.
    std::string text = "channel open refused: " + open_failure_category().message(static_cast<int>(refusal_reason_));
    if (!refusal_message_.empty()) text += " (" + refusal_message_ + ")";
    co_return base::Error(std::move(text),
                          error_code(static_cast<int>(refusal_reason_), open_failure_category()));
  }
  if (lost_) co_return base::Error("connection closed");
  co_return base::Result<void>();
}

base::Result<void> ChannelCore::on_window_adjust(std::uint32_t bytes) {
  if (peer_closed_) return base::Error("window adjust after channel close");
  // The sum is formed in 64 bits, so it can pass the limit before being cut back: 0xfffffff0 plus
  // 0x20 ends as 0xffffffff.
  remote_window_ = std::min(kMaxWindow, remote_window_ + bytes);
  writable_.notify();
  return {};
}

base::Result<void> ChannelCore::on_data(std::string_view data) {
  if (peer_closed_) return base::Error("channel data after close");
  if (peer_eof_) return base::Error("channel data after EOF");
  // The peer may send only what it was granted, which also bounds how much rbuf_ can hold.
  if (data.size() > local_window_) return base::Error("channel data exceeds the window");
  local_window_ -= static_cast<std::uint32_t>(data.size());
  // After our close nobody reads any more: what is still in flight is dropped.
  if (local_closed_ || close_queued_ || data.empty()) {
    // The window returns to the shared budget but not to the peer, since no grant follows our
    // CLOSE.
    service_->release_window(data.size());
    return {};
  }
  // Straight into a waiting reader's buffer, but only with nothing buffered, or the bytes would
  // arrive out of order.
  if (pending_read_ && rpos_ == rbuf_.size()) {
    const std::size_t n = std::min(pending_read_->buffer.size(), data.size());
    std::memcpy(pending_read_->buffer.data(), data.data(), n);
    pending_read_->got = n;
    // Cleared at once: another packet may arrive before the reader resumes and must go to rbuf_,
    // not over the bytes just copied.
    pending_read_ = nullptr;
    data.remove_prefix(n);
    readable_.notify();
    consumed(n);
  }
  if (!data.empty()) {
    // Read bytes are squeezed out only when the new data would not fit behind the rest. With
    // capacity 256, size 200 and rpos_ 150, 100 new bytes find 56 free; moving the 50 unread ones
    // to the front makes room without growing.
    if (rpos_ > 0 && rbuf_.capacity() - rbuf_.size() < data.size()) {
      rbuf_.consume_front(rpos_);
      rpos_ = 0;
    }
    std::memcpy(rbuf_.prepare(data.size()), data.data(), data.size());
    rbuf_.commit(data.size());
  }
  return {};
}

// Extended data spends the same window as ordinary data, so the same limits apply.
base::Result<void> ChannelCore::on_extended_data(std::uint32_t, std::string_view data) {
  if (peer_closed_) return base::Error("channel data after close");
  if (peer_eof_) return base::Error("channel data after EOF");
  if (data.size() > local_window_) return base::Error("channel data exceeds the window");
  local_window_ -= static_cast<std::uint32_t>(data.size());
  // Nothing here reads a client's extended data; it is dropped, and its window granted back.
  consumed(data.size());
  return {};
}

base::Result<void> ChannelCore::on_eof() {
  if (peer_closed_) return base::Error("channel EOF after close");
  // Only marks the end: a reader first drains what is buffered and then gets eof. Our own sending
  // side is unaffected.
  peer_eof_ = true;
  readable_.notify();
  return {};
}

base::Result<void> ChannelCore::on_close() {
  if (peer_closed_) return base::Error("channel closed twice");
  peer_closed_ = true;
  // Nothing more can arrive: the window goes back to the budget (what is buffered stays until read).
  service_->release_window(local_window_);
  // Zeroed so that the destructor does not return the same window again.
  local_window_ = 0;
  readable_.notify();
  writable_.notify();
  end_requests();
  // CLOSE must be answered with CLOSE unless ours is already on its way.
  queue_close();
  // Releases the channel now if our CLOSE went out earlier; otherwise send_close() does so once it
  // has been sent.
  release_if_done();
  return {};
}

base::Result<void> ChannelCore::on_request(std::string_view type, bool want_reply, std::string_view payload) {
  if (peer_closed_) return base::Error("channel request after close");
  // No reply can follow our CLOSE; the peer forgets the request when the CLOSE arrives.
  if (local_closed_ || close_queued_) return {};
  std::optional<std::uint64_t> slot;
  if (want_reply) {
    // The slot is taken before it is known whether the request will be accepted, so even a refusal
    // keeps its place among the replies.
    slot = replies_.reserve(limits_.owed_replies);
    if (!slot) return base::Error("too many channel requests awaiting a reply");
  }
  if (!refuse_requests_) {
    ChannelRequest request;
    request.core_ = weak_from_this();
    request.type_ = std::string(type);
    request.payload_ = std::string(payload);
    request.want_reply_ = want_reply;
    request.pending_ = want_reply;
    request.slot_ = slot.value_or(0);
    if (requests_.try_send(std::move(request))) return {};
    // Nobody takes them fast enough: refused rather than buffered without bound.
    request.pending_ = false;
  }
  // Reached when requests are refused outright and when the queue is full. A request that wants no
  // reply has no slot and is dropped silently.
  if (slot) answer_request(*slot, false);
  return {};
}

// Replies carry no number, so each belongs to the oldest request of ours still waiting.
base::Result<void> ChannelCore::on_request_reply(bool ok) {
  if (our_requests_.empty()) return base::Error("channel request reply without a request");
  auto& front = *our_requests_.front();
  front.done = true;
  front.ok = ok;
  // Last use of the entry: if the sender was cancelled, the queue holds the only reference and
  // this destroys it.
  our_requests_.pop_front();
  answered_.notify();
  return {};
}

// No CLOSE is sent or awaited any more. Those waiting for data, window or a reply are woken to see
// lost_, while bytes already buffered can still be read.
void ChannelCore::connection_lost() {
  if (lost_) return;
  lost_ = true;
  released_ = true;
  readable_.notify();
  writable_.notify();
  answered_.notify();
  turn_.notify();
  requests_.close();
  replies_.clear();
}

}  // namespace ssh
