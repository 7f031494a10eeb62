/*
 * Sorts what the peer sends and orders what goes back. run() is the one reader: it turns channel
 * opens and global requests into NewChannel and GlobalRequest objects on bounded queues, hands
 * channel messages to the ChannelCore stored under their id, and settles our own requests oldest
 * first. Answers given on other executors hop back to the strand, which guards the tables and
 * counters; the window budget is atomic because it is touched from any thread. A channel must be
 * in channels_ before the message announcing its id goes out, and global replies in both
 * directions depend on order alone. When run() leaves its loop, teardown() records the cause and
 * wakes everyone who waits.
 */
#include "ssh/connection.h"

#include "async/task.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace ssh {
namespace {

// Upper bound on how long bounded_disconnect() lets a DISCONNECT wait for a peer that does not
// read.
constexpr auto kDisconnectGrace = std::chrono::seconds(5);

// The recipient is the peer's own number for the channel, taken from its open message. A refused
// open never gets a local id, so there is no other number to name it by.
std::string open_failure_message(std::uint32_t recipient, std::uint32_t reason, std::string_view text) {
  std::string m;
  wire::Writer w(m);
  w.byte(msg::kChannelOpenFailure);
  w.uint32(recipient);
  w.uint32(reason);
  w.string(text);
  w.string("");
  return m;
}

// Runs before the service is built, so the rest of the code can rely on these minimums.
// buffer_budget passes through untouched, because zero there means no limit.
ConnectionConfig sanitized(ConnectionConfig c) {
  const ConnectionConfig defaults;
  if (c.window_size == 0) c.window_size = defaults.window_size;
  // A data packet and its header must fit in one transport packet.
  c.max_packet = std::clamp<std::uint32_t>(c.max_packet, 1, static_cast<std::uint32_t>(kMaxPayloadLength - 64));
  // The limits are compared with >=, so a zero would refuse even the first channel or open; one is
  // the smallest value that lets anything through.
  c.max_channels = std::max<std::size_t>(c.max_channels, 1);
  c.max_pending_opens = std::max<std::size_t>(c.max_pending_opens, 1);
  c.max_global_requests = std::max<std::size_t>(c.max_global_requests, 1);
  c.channel_request_queue = std::max<std::size_t>(c.channel_request_queue, 1);
  c.max_owed_channel_replies = std::max<std::size_t>(c.max_owed_channel_replies, 1);
  return c;
}

}  // namespace

// ---- NewChannel ----

NewChannel& NewChannel::operator=(NewChannel&& other) noexcept {
  // An open still waiting in the target is rejected before its fields are overwritten, or the peer
  // would never hear about it. The pending flag moves along with the data, so the emptied source
  // does not reject the same open when it is destroyed.
  if (this != &other) {
    if (pending_) reject(open_failure::kAdministrativelyProhibited, "channel refused");
    service_ = std::move(other.service_);
    type_ = std::move(other.type_);
    extra_ = std::move(other.extra_);
    sender_ = other.sender_;
    window_ = other.window_;
    max_packet_ = other.max_packet_;
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

NewChannel::~NewChannel() {
  if (pending_) reject(open_failure::kAdministrativelyProhibited, "channel refused");
}

asio::awaitable<base::Result<std::unique_ptr<Channel>>> NewChannel::accept() {
  // The body starts when the result is awaited, so the NewChannel has to live until then. A second
  // accept, or one after reject(), ends here without sending anything.
  if (!pending_) co_return base::Error("channel open already answered");
  // Cleared before the first wait, so that the destructor cannot reject an open that is being
  // accepted.
  pending_ = false;
  auto service = service_.lock();
  if (!service) co_return base::Error("connection closed");
  // From here on the coroutine uses its own copies, so the NewChannel may be moved or destroyed
  // while the strand works. The lambda below refers to these locals, which stay alive because this
  // frame waits for it.
  const std::uint32_t sender = sender_;
  const std::uint32_t window = window_;
  const std::uint32_t max_packet = max_packet_;
  std::string type = type_;
  co_return co_await detail::on_strand<base::Result<std::unique_ptr<Channel>>>(
      service->get_executor(),
      [&](detail::OpCancel&) { return service->accept_channel(sender, window, max_packet, std::move(type)); });
}

void NewChannel::reject(std::uint32_t reason, std::string_view message) {
  if (!pending_) return;
  pending_ = false;
  auto service = service_.lock();
  if (!service) return;
  // The counter of pending opens belongs to the strand, so both steps are posted. The open is
  // counted as answered even when the connection has ended; only the sending is skipped.
  asio::post(service->get_executor(),
             [service, m = open_failure_message(sender_, reason, message)]() mutable {
               service->open_answered();
               if (!service->ended()) service->send_detached(std::move(m));
             });
}

// ---- GlobalRequest ----

GlobalRequest& GlobalRequest::operator=(GlobalRequest&& other) noexcept {
  // Same rule as for NewChannel: an unanswered request in the target gets its failure reply first.
  // Its slot would otherwise stay empty and hold back the replies to all later requests.
  if (this != &other) {
    if (pending_) reply(false);
    service_ = std::move(other.service_);
    type_ = std::move(other.type_);
    payload_ = std::move(other.payload_);
    want_reply_ = other.want_reply_;
    pending_ = std::exchange(other.pending_, false);
    slot_ = other.slot_;
  }
  return *this;
}

GlobalRequest::~GlobalRequest() {
  if (pending_) reply(false);
}

base::Result<void> GlobalRequest::reply(bool ok, std::string_view payload) {
  // Without want-reply the call succeeds and does nothing, so callers can answer every request the
  // same way.
  if (!want_reply_) return {};
  if (!pending_) return base::Error("global request already answered");
  pending_ = false;
  auto service = service_.lock();
  if (!service || service->ended()) return base::Error("connection closed");
  // The whole message is built here: one type byte, then the payload on success. A failure carries
  // no data, so a payload passed with ok == false is dropped.
  std::string m(1, static_cast<char>(ok ? msg::kRequestSuccess : msg::kRequestFailure));
  if (ok) m.append(payload);
  // The reply goes to its slot rather than straight to the connection, since requests may be
  // answered in another order than they arrived.
  asio::post(service->get_executor(), [service, slot = slot_, m = std::move(m)]() mutable {
    service->answer_global(slot, std::move(m));
  });
  return {};
}

// ---- ConnectionService ----

std::shared_ptr<ConnectionService> ConnectionService::start(std::unique_ptr<Connection> connection,
                                                            ConnectionConfig config) {
  // The service must be owned by a shared_ptr before run() starts, because the handlers call
  // weak_from_this() and shared_from_this().
  auto service = std::make_shared<ConnectionService>(Passkey{}, std::move(connection), sanitized(config));
  async::spawn(service->executor_, service->run(service), "ssh connection service");
  return service;
}

// Members are initialised in the order they are declared. connection_ comes first, so the executor
// and addresses are read from the member and not from the parameter, which has been moved from by
// then; the queues in turn need config_ and executor_.
ConnectionService::ConnectionService(Passkey, std::unique_ptr<Connection> connection, ConnectionConfig config)
    : connection_(std::move(connection)),
      config_(config),
      executor_(connection_->get_executor()),
      remote_address_(connection_->remote_address()),
      local_address_(connection_->local_address()),
      new_channels_(executor_, config_.max_pending_opens),
      global_requests_(executor_, config_.max_global_requests),
      answered_(executor_) {}

ConnectionService::~ConnectionService() = default;

ChannelCore::Limits ConnectionService::channel_limits() const {
  return ChannelCore::Limits{config_.window_size, config_.max_packet, config_.channel_request_queue,
                             config_.max_owed_channel_replies};
}

// One message is handled to its end before the next is read. Handlers get views into the message,
// so whatever outlives the call, such as a type or extra data, is copied into strings.
asio::awaitable<void> ConnectionService::run(std::shared_ptr<ConnectionService>) {
  base::Error cause;
  for (;;) {
    // Idle here, in a small frame, until the peer sends something.
    co_await connection_->await_data();
    auto m = co_await connection_->read_message();
    if (!m) {
      cause = m.error();
      break;
    }
    base::Result<void> handled;
    if (m->type == msg::kChannelOpen) {
      handled = co_await on_channel_open(m->payload);
    } else if ((m->type >= msg::kGlobalRequest && m->type <= msg::kRequestFailure) ||
               (m->type >= msg::kChannelOpenConfirmation && m->type <= msg::kChannelFailure)) {
      handled = dispatch(*m);
    } else {
      // An unknown type is no violation: it is answered, handled keeps its default success value,
      // and the loop goes on. Only a failed send ends it.
      auto sent = co_await connection_->send_unimplemented(m->seq);
      if (!sent) {
        cause = sent.error();
        break;
      }
    }
    if (!handled) {
      cause = handled.error();
      // A protocol violation is reported to the peer with its text before the end. Failed reads
      // and sends skip this and go straight to teardown().
      co_await bounded_disconnect(disconnect::kProtocolError, cause.message());
      break;
    }
  }
  teardown(std::move(cause));
}

base::Result<void> ConnectionService::dispatch(const Message& m) {
  switch (m.type) {
    case msg::kGlobalRequest:
      return on_global_request(m.payload);
    case msg::kRequestSuccess:
      return on_request_reply(true, m.payload);
    case msg::kRequestFailure:
      return on_request_reply(false, m.payload);
    default:
      return on_channel_message(m);
  }
}

base::Result<void> ConnectionService::on_global_request(std::string_view payload) {
  // The payload still starts with the message type byte, which is skipped here and in the other
  // handlers.
  wire::Reader r(payload.substr(1));
  auto type = r.string();
  auto want_reply = r.boolean();
  if (!r.ok()) return base::Error("malformed global request");
  GlobalRequest request;
  // Slots are reserved in arrival order, which fixes the order of the replies. A request that
  // wants none takes no slot and stays non-pending, so its destructor sends nothing.
  if (*want_reply) {
    auto slot = global_replies_.reserve(config_.max_global_requests);
    if (!slot) return base::Error("too many global requests awaiting a reply");
    request.slot_ = *slot;
    request.pending_ = true;
  }
  request.service_ = weak_from_this();
  request.type_ = std::string(*type);
  request.payload_ = std::string(r.rest());
  request.want_reply_ = *want_reply;
  if (!global_requests_.try_send(std::move(request))) {
    // Keeps the destructor from posting a failure reply. The reserved slot need not be given back:
    // the error ends the connection, and teardown() clears them all.
    request.pending_ = false;
    return base::Error("too many pending global requests");
  }
  return {};
}

base::Result<void> ConnectionService::on_request_reply(bool ok, std::string_view payload) {
  if (our_requests_.empty()) return base::Error("request reply without a request");
  // A reply carries no identifier, so it belongs to the oldest entry. The entry is removed even if
  // its caller has given up, otherwise each later reply would be matched one place too early.
  const std::shared_ptr<OurRequest> mine = std::move(our_requests_.front());
  our_requests_.pop_front();
  // An empty entry marks a probe: nobody waits for it, and its reply just makes room for another
  // one.
  if (!mine) {
    --probes_owed_;
    return {};
  }
  mine->done = true;
  mine->reply.ok = ok;
  if (ok) mine->reply.payload = std::string(payload.substr(1));
  answered_.notify();
  return {};
}

asio::awaitable<base::Result<void>> ConnectionService::on_channel_open(std::string_view payload) {
  wire::Reader r(payload.substr(1));
  auto type = r.string();
  auto sender = r.uint32();
  auto window = r.uint32();
  auto max_packet = r.uint32();
  if (!r.ok()) co_return base::Error("malformed channel open");
  if (*max_packet == 0) co_return base::Error("channel open with a zero maximum packet size");
  const char* refusal = nullptr;
  // Checks channels that are open now, not opens still waiting. With 1023 of 1024 channels open,
  // two opens can both be queued; allocate_id() checks again on accept, and the second one
  // accepted is refused there.
  if (open_channels_ >= config_.max_channels) {
    refusal = "too many channels";
  } else if (pending_opens_ >= config_.max_pending_opens) {
    refusal = "too many channel opens pending";
  } else {
    NewChannel channel;
    channel.service_ = weak_from_this();
    channel.type_ = std::string(*type);
    channel.extra_ = std::string(r.rest());
    channel.sender_ = *sender;
    channel.window_ = *window;
    channel.max_packet_ = *max_packet;
    channel.pending_ = true;
    // Counts opens until they are answered, not until they leave the queue, so an application that
    // takes opens and sits on them still meets the limit. The count is undone below if the queue
    // does not take the open.
    ++pending_opens_;
    if (new_channels_.try_send(std::move(channel))) co_return base::Result<void>();
    // The refusal is sent further down by this function, so the local object must not post a
    // second one on destruction.
    channel.pending_ = false;
    --pending_opens_;
    refusal = "too many channel opens pending";
  }
  // Refused at once: the reply is awaited here, so a peer that floods opens without reading the answers
  // stalls its own connection instead of piling up replies.
  const std::string m = open_failure_message(*sender, open_failure::kResourceShortage, refusal);
  auto sent = co_await connection_->send(std::string_view(m));
  if (!sent) co_return sent.error();
  co_return base::Result<void>();
}

base::Result<void> ConnectionService::on_channel_message(const Message& m) {
  wire::Reader r(m.payload.substr(1));
  auto id = r.uint32();
  if (!r.ok()) return base::Error("malformed channel message");
  // The id indexes the table directly, so it is checked against the size and for an empty entry.
  // Both mean the peer named a channel we do not have, which ends the connection.
  if (*id >= channels_.size() || !channels_[*id]) return base::Error("message for an unknown channel");
  // A copy: a handler may release the channel's entry.
  const std::shared_ptr<ChannelCore> core = channels_[*id];
  // Until the peer has answered our open, confirmation and failure are the only messages accepted
  // for the channel. Afterwards those two are the ones that are wrong, and they reach the default
  // case of the switch below.
  if (core->opening()) {
    if (m.type == msg::kChannelOpenConfirmation) {
      auto sender = r.uint32();
      auto window = r.uint32();
      auto max_packet = r.uint32();
      if (!r.ok()) return base::Error("malformed channel open confirmation");
      if (*max_packet == 0) return base::Error("channel open confirmation with a zero maximum packet size");
      return core->on_open_confirmation(*sender, *window, *max_packet);
    }
    if (m.type == msg::kChannelOpenFailure) {
      auto reason = r.uint32();
      auto text = r.string();
      if (!r.ok()) return base::Error("malformed channel open failure");
      core->on_open_failure(*reason, std::string(*text));
      // The channel never came into being, so no CLOSE will follow and its id is free again at
      // once.
      release_channel(*id);
      return {};
    }
    return base::Error("message for a channel that is not open yet");
  }
  switch (m.type) {
    case msg::kChannelWindowAdjust: {
      auto bytes = r.uint32();
      if (!r.ok()) return base::Error("malformed window adjust");
      return core->on_window_adjust(*bytes);
    }
    case msg::kChannelData: {
      auto data = r.string();
      if (!r.ok()) return base::Error("malformed channel data");
      return core->on_data(*data);
    }
    case msg::kChannelExtendedData: {
      auto data_type = r.uint32();
      auto data = r.string();
      if (!r.ok()) return base::Error("malformed channel extended data");
      return core->on_extended_data(*data_type, *data);
    }
    case msg::kChannelEof:
      return core->on_eof();
    case msg::kChannelClose:
      return core->on_close();
    case msg::kChannelRequest: {
      auto type = r.string();
      auto want_reply = r.boolean();
      if (!r.ok()) return base::Error("malformed channel request");
      return core->on_request(*type, *want_reply, r.rest());
    }
    case msg::kChannelSuccess:
    case msg::kChannelFailure:
      return core->on_request_reply(m.type == msg::kChannelSuccess);
    default:
      return base::Error("channel open answered twice");
  }
}

void ConnectionService::teardown(base::Error cause) {
  // The cause is stored before ended_ is set and before done_ fires, so whoever wait() wakes reads
  // a finished value.
  cause_ = std::move(cause);
  ended_.store(true, std::memory_order_release);
  connection_->close();
  new_channels_.close();
  global_requests_.close();
  // The table is moved to a local before the channels are told, so a channel that reacts by
  // calling back cannot change the vector being walked. release_channel() does nothing by now, as
  // ended() is true.
  auto channels = std::move(channels_);
  channels_.clear();
  free_ids_.clear();
  open_channels_ = 0;
  for (auto& c : channels) {
    if (c) c->connection_lost();
  }
  global_replies_.clear();
  // Waiting request_impl() calls wake up, find their request not done and ended() true, and return
  // an error.
  answered_.notify();
  done_.fire();
}

// Takes an id and counts it as open at once, but leaves its entry empty. The caller must store a
// core there before it waits, because release_channel() ignores empty entries and could not return
// the id. Freed ids are reused first, the latest one foremost; with 0, 1 and 2 taken and none
// free, the next is 3.
std::optional<std::uint32_t> ConnectionService::allocate_id() {
  if (open_channels_ >= config_.max_channels) return std::nullopt;
  ++open_channels_;
  if (!free_ids_.empty()) {
    const std::uint32_t id = free_ids_.back();
    free_ids_.pop_back();
    return id;
  }
  channels_.emplace_back();
  return static_cast<std::uint32_t>(channels_.size() - 1);
}

void ConnectionService::release_channel(std::uint32_t id) {
  // A repeated release finds the entry empty and stops. Without that check the id would land in
  // free_ids_ twice and be given to two channels.
  if (ended() || id >= channels_.size() || !channels_[id]) return;
  channels_[id].reset();
  free_ids_.push_back(id);
  --open_channels_;
}

// With a 16 MiB budget and 15 MiB committed, a request for 2 MiB gets 1 MiB; with a minimum of 2
// MiB it gets nothing, and nothing is committed.
std::uint32_t ConnectionService::reserve_window(std::uint32_t wanted, std::uint32_t minimum) {
  const std::uint64_t budget = config_.buffer_budget;
  if (budget == 0) {
    // Counted even without a limit, because release_window() subtracts the same bytes later and
    // the counter must not drop below zero.
    committed_.fetch_add(wanted, std::memory_order_relaxed);
    return wanted;
  }
  // A minimum above the wanted amount could never be met, so it is lowered to that amount; zero is
  // raised to one.
  minimum = std::clamp<std::uint32_t>(minimum, 1, std::max<std::uint32_t>(wanted, 1));
  std::uint64_t current = committed_.load(std::memory_order_relaxed);
  for (;;) {
    // reserve_floor() may have pushed the total past the budget, and a plain unsigned subtraction
    // would then wrap to a huge room.
    const std::uint64_t room = current >= budget ? 0 : budget - current;
    const auto got = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, room));
    if (got == 0 || got < minimum) return 0;
    // Succeeds only if no other thread changed the total meanwhile, so concurrent reservations
    // cannot pass the budget together. On failure current holds the new total and the room is
    // worked out again.
    if (committed_.compare_exchange_weak(current, current + got, std::memory_order_relaxed)) return got;
  }
}

std::uint32_t ConnectionService::reserve_floor(std::uint32_t bytes) {
  committed_.fetch_add(bytes, std::memory_order_relaxed);
  return bytes;
}

// With the default 16 MiB budget, 2 MiB windows and 32 KiB packets: 8 open channels may have the
// full 2 MiB each, 32 get 512 KiB, and at 1024 the share of 16 KiB is raised to two packets, 64
// KiB.
std::uint32_t ConnectionService::window_target(std::uint32_t window, std::uint32_t max_packet) const {
  const std::uint64_t budget = config_.buffer_budget;
  if (budget == 0) return window;
  const std::uint64_t share = budget / std::max<std::size_t>(open_channels_, 1);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(window, std::max<std::uint64_t>(share, 2 * std::uint64_t{max_packet})));
}

void ConnectionService::release_window(std::uint64_t bytes) {
  if (bytes == 0) return;
  committed_.fetch_sub(bytes, std::memory_order_relaxed);
  // The flag lets a release with nobody waiting skip the post. The queue itself belongs to the
  // strand, so it is looked at only there, and the weak pointer turns the task into a no-op if the
  // service is gone by then.
  if (has_starved_.load(std::memory_order_acquire)) {
    asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->poke_starved();
    });
  }
}

void ConnectionService::wait_for_budget(std::weak_ptr<ChannelCore> channel) {
  starved_.push_back(std::move(channel));
  has_starved_.store(true, std::memory_order_release);
}

void ConnectionService::poke_starved() {
  // Channels are woken in the order they ran short, and only as many as what is free lets grant something:
  // with hundreds of channels waiting (kept HTTP backend connections holding the rest), waking all of them
  // on every read would have each try, fail and queue again.
  const std::uint64_t budget = config_.buffer_budget;
  const std::uint64_t committed = committed_.load(std::memory_order_relaxed);
  std::uint64_t room = budget == 0 ? std::numeric_limits<std::uint64_t>::max() : (committed >= budget ? 0 : budget - committed);
  std::vector<std::shared_ptr<ChannelCore>> woken;
  while (!starved_.empty()) {
    // Channels destroyed while they waited are dropped here, so they neither block the queue nor
    // use up room.
    auto core = starved_.front().lock();
    if (!core) {
      starved_.pop_front();
      continue;
    }
    const std::uint64_t wanted = core->budget_wanted();
    // Stops at the first channel that does not fit instead of trying smaller ones behind it, which
    // could pass it by forever. With 100 KiB free and two channels wanting 64 KiB each, the first
    // is woken and the second stays at the head.
    if (wanted > room) break;
    // Nothing is reserved here; the subtraction only keeps this pass from waking more channels
    // than the free bytes can serve.
    room -= wanted;
    starved_.pop_front();
    woken.push_back(std::move(core));
  }
  has_starved_.store(!starved_.empty(), std::memory_order_release);
  // Woken channels that still find too little queue again behind the others.
  for (auto& core : woken) core->budget_freed();
}

// Runs once per queued open, from accept_channel() or from the task reject() posts, since pending_
// lets just one of them through.
void ConnectionService::open_answered() {
  if (pending_opens_ > 0) --pending_opens_;
}

asio::awaitable<base::Result<std::unique_ptr<Channel>>> ConnectionService::accept_channel(std::uint32_t sender,
                                                                                          std::uint32_t window,
                                                                                          std::uint32_t max_packet,
                                                                                          std::string type) {
  open_answered();
  if (ended()) co_return base::Error("connection closed");
  auto id = allocate_id();
  if (!id) {
    send_detached(open_failure_message(sender, open_failure::kResourceShortage, "too many channels"));
    co_return base::Error("too many channels");
  }
  ChannelCore::Limits limits = channel_limits();
  // Has to be read before type is moved into the core on the next line.
  if (type == "session") limits.initial_window = config_.unread_session_window;
  auto core = std::make_shared<ChannelCore>(shared_from_this(), *id, std::move(type), limits);
  core->set_remote(sender, window, max_packet);
  core->grant_initial_window();
  // Registered before the confirmation goes out: the peer may send data as soon as it has that,
  // and the read loop would take a message for an unregistered id as a violation.
  channels_[*id] = core;
  auto confirmed = co_await core->confirm_open();
  if (!confirmed) co_return confirmed.error();
  co_return std::make_unique<Channel>(std::move(core));
}

asio::awaitable<base::Result<std::unique_ptr<Channel>>> ConnectionService::open_channel(std::string type,
                                                                                        std::string extra_data,
                                                                                        bool refuse_requests) {
  // Keeps the service alive while the operation waits, even if the caller drops its own pointer.
  // The arguments the lambda takes by reference live in this frame, which outlasts the operation.
  auto self = shared_from_this();
  co_return co_await detail::on_strand<base::Result<std::unique_ptr<Channel>>>(
      executor_, [&](detail::OpCancel& op) { return open_impl(std::move(type), std::move(extra_data), refuse_requests, op); });
}

asio::awaitable<base::Result<std::unique_ptr<Channel>>> ConnectionService::open_impl(std::string type,
                                                                                     std::string extra_data,
                                                                                     bool refuse_requests,
                                                                                     detail::OpCancel& op) {
  if (ended()) co_return base::Error("connection closed");
  auto id = allocate_id();
  if (!id) co_return base::Error("too many channels");
  auto core = std::make_shared<ChannelCore>(shared_from_this(), *id, type, channel_limits());
  // Set before the channel is announced, so no request of the peer can arrive ahead of it.
  if (refuse_requests) core->refuse_requests();
  // The peer is told exactly the window that was granted, which may be less than configured when
  // the budget is short.
  const std::uint32_t window = core->grant_initial_window();
  // The answer may be read while the send below is still waiting, so the read loop must already
  // find the channel.
  channels_[*id] = core;
  std::string m;
  wire::Writer w(m);
  w.byte(msg::kChannelOpen);
  w.string(type);
  w.uint32(*id);
  w.uint32(window);
  w.uint32(config_.max_packet);
  w.raw(extra_data);
  auto sent = co_await connection_->send(std::string_view(m));
  if (!sent) co_return sent.error();
  auto opened = co_await core->await_open(op);
  if (!opened) co_return opened.error();
  co_return std::make_unique<Channel>(std::move(core));
}

asio::awaitable<base::Result<RequestReply>> ConnectionService::send_request(std::string type, bool want_reply,
                                                                            std::string payload) {
  auto self = shared_from_this();
  co_return co_await detail::on_strand<base::Result<RequestReply>>(executor_, [&](detail::OpCancel& op) {
    return request_impl(std::move(type), want_reply, std::move(payload), op);
  });
}

asio::awaitable<base::Result<RequestReply>> ConnectionService::request_impl(std::string type, bool want_reply,
                                                                            std::string payload,
                                                                            detail::OpCancel& op) {
  if (ended()) co_return base::Error("connection closed");
  std::string m;
  wire::Writer w(m);
  w.byte(msg::kGlobalRequest);
  w.string(type);
  w.boolean(want_reply);
  w.raw(payload);
  std::shared_ptr<OurRequest> mine;
  // Queued before sending, with no wait in between: replies are matched in the order requests went out.
  if (want_reply) {
    mine = std::make_shared<OurRequest>();
    our_requests_.push_back(mine);
  }
  auto sent = co_await connection_->send(std::string_view(m));
  if (!sent) co_return sent.error();
  // Here ok says that the request was sent; the peer was not asked for its opinion.
  if (!want_reply) co_return RequestReply{true, {}};
  // All waiting requests share one wake-up, so each looks at its own flag again and goes back to
  // sleep if the reply was for another.
  while (!mine->done) {
    if (ended()) co_return base::Error("connection closed");
    const bool woke = co_await detail::wait_for(answered_, op);
    // A reply that arrived together with the cancellation wins. A cancelled request leaves its
    // entry in our_requests_, where it absorbs the late reply.
    if (!woke && !mine->done) co_return base::Error("global request cancelled", asio::error::operation_aborted);
  }
  co_return mine->reply;
}

void ConnectionService::send_probe(std::string type) {
  async::spawn(executor_, probe(shared_from_this(), std::move(type)), "ssh probe");
}

asio::awaitable<void> ConnectionService::probe(std::shared_ptr<ConnectionService> self, std::string type) {
  // Checked inside the task because both values belong to the strand's side. With 16 probes
  // unanswered, a further one is dropped without a word to the caller.
  if (self->ended() || self->probes_owed_ >= kMaxProbesOwed) co_return;
  std::string m;
  wire::Writer w(m);
  w.byte(msg::kGlobalRequest);
  w.string(type);
  w.boolean(true);
  // Its place is taken right before sending, with no wait in between: replies are matched in the order
  // requests went out.
  self->our_requests_.push_back(nullptr);
  ++self->probes_owed_;
  auto sent = co_await self->connection_->send(std::string_view(m));
  (void)sent;
}

void ConnectionService::answer_global(std::uint64_t slot, std::string message) {
  if (ended()) return;
  global_replies_.answer(slot, std::move(message));
  // If requests A and B are open and B is answered first, nothing is sent, as the head is not
  // ready. The answer to A then starts one task that sends A and B in turn. pumping_ keeps a
  // second task from sending alongside it and mixing up the order.
  if (pumping_ || !global_replies_.head_ready()) return;
  pumping_ = true;
  async::spawn(executor_, send_global_replies(shared_from_this()), "send_global_replies");
}

asio::awaitable<void> ConnectionService::send_global_replies(std::shared_ptr<ConnectionService>) {
  // Answers that become ready during a send are picked up by the next round. There is no wait
  // between finding none ready and clearing pumping_, so an answer cannot slip in between and be
  // left behind.
  while (auto m = global_replies_.pop_ready()) {
    auto sent = co_await connection_->send(std::string_view(*m));
    if (!sent) break;
  }
  pumping_ = false;
}

void ConnectionService::send_detached(std::string payload) {
  async::spawn(executor_, send_one(shared_from_this(), std::move(payload)), "send_one");
}

// The payload is held by value in this frame, because the connection gets just a view of it and
// may take a while to write it.
asio::awaitable<void> ConnectionService::send_one(std::shared_ptr<ConnectionService> self, std::string payload) {
  auto sent = co_await self->connection_->send(std::string_view(payload));
  (void)sent;
}

// Closes just the connection. run() then leaves its loop on the failed read and does the teardown,
// so channels and waiters are ended in one place.
void ConnectionService::close() {
  asio::post(executor_, [self = shared_from_this()] { self->connection_->close(); });
}

asio::awaitable<void> ConnectionService::disconnect(std::uint32_t reason, std::string text) {
  auto self = shared_from_this();
  co_await detail::on_strand<bool>(executor_, [&](detail::OpCancel&) { return disconnect_impl(reason, std::move(text)); });
}

asio::awaitable<bool> ConnectionService::disconnect_impl(std::uint32_t reason, std::string text) {
  // After the end there is nobody left to tell, so a late call returns at once.
  if (!ended()) co_await bounded_disconnect(reason, text);
  co_return true;
}

asio::awaitable<void> ConnectionService::bounded_disconnect(std::uint32_t reason, std::string_view text) {
  // DISCONNECT goes out behind what is already being written; a peer that stopped reading would hold it
  // (and the end of every channel) forever, so the connection is closed after a grace period regardless.
  auto guard = std::make_shared<asio::steady_timer>(executor_, kDisconnectGrace);
  // The handler owns the timer and the service, so both last until it runs. Cancelling the timer
  // calls it with an error, and then the connection is left alone.
  guard->async_wait([self = shared_from_this(), guard](const error_code& ec) {
    if (!ec) self->connection_->close();
  });
  co_await connection_->disconnect(reason, text);
  guard->cancel();
}

asio::awaitable<base::Error> ConnectionService::wait() {
  auto self = shared_from_this();
  // The tuple form turns a cancelled wait into an error code instead of an exception, which lets
  // the caller tell a cancelled wait from the real cause of the end.
  auto [ec] = co_await done_.async_wait(async::use_tuple);
  if (ec) co_return base::Error("wait cancelled", ec);
  co_return cause_;
}

}  // namespace ssh
