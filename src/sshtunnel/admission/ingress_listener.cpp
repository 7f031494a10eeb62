#include "sshtunnel/admission/ingress_listener.h"

#include "async/bounded_queue.h"
#include "async/completion.h"
#include "async/task.h"
#include "base/strip_port.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace common::ingress {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

// Pauses after accept errors a busy server recovers from: 5, 10, 20, ... 640, 640 ms. Retrying at once
// would spin while descriptors are exhausted; the cap keeps recovery prompt once they are freed.
constexpr std::chrono::milliseconds kFirstPause = 5ms;
constexpr std::chrono::milliseconds kStopDoubling = 500ms;

// Errors that say "not now" rather than "never": out of descriptors or memory, a connection that was
// aborted or reset while it waited in the backlog, an interrupted or timed-out call.
bool temporary(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::timed_out;
}

// The host of a "host:port" remote address; empty for peers whose address has no host part (Unix
// sockets name a path, or "@" when unnamed), so all of those count as one source.
std::string sourceHost(const std::string& remote) {
  if (remote.find(':') == std::string::npos) return {};
  return sshtunnel::util::StripPort(remote);
}

base::Error closedError() { return base::Error("listener closed", asio::error::operation_aborted); }

}  // namespace

struct Listener::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, std::unique_ptr<async::StreamListener> in, std::size_t lim, std::size_t per,
        Decoder dec)
      : executor(std::move(ex)),
        inner(std::move(in)),
        decode(std::move(dec)),
        ready(executor, kReadyCapacity),
        limit(lim),
        perIP(per) {}

  // Decrements the task count when a background task ends, on every path.
  struct TaskScope {
    explicit TaskScope(State& s) : state(s) {}
    ~TaskScope() { state.tasks.fetch_sub(1, std::memory_order_acq_rel); }
    State& state;
  };

  // Each task takes a reference to the state, which keeps it alive for as long as the task runs.
  asio::awaitable<void> acceptLoop(std::shared_ptr<State> self);
  void admit(std::unique_ptr<async::Stream> raw);
  asio::awaitable<void> decodeOne(std::shared_ptr<State> self, std::uint64_t id, std::string host,
                                  std::unique_ptr<async::Stream> raw);
  base::Result<void> close();
  asio::awaitable<void> drain(std::shared_ptr<State> self);

  const asio::any_io_executor executor;
  const std::unique_ptr<async::StreamListener> inner;
  const Decoder decode;
  async::BoundedQueue<std::unique_ptr<async::Stream>> ready;
  async::Completion done;

  std::mutex mu;  // guards pending, ips, closed and nextId
  std::unordered_map<std::uint64_t, std::string> pending;  // connection being decoded -> its source host
  std::unordered_map<std::string, std::size_t> ips;        // source host -> pending count, only while > 0
  const std::size_t limit;
  const std::size_t perIP;
  bool closed = false;
  std::uint64_t nextId = 0;  // pending keys: unlike addresses, never reused while an entry may remain

  std::atomic<std::size_t> tasks{0};
};

asio::awaitable<void> Listener::State::acceptLoop(std::shared_ptr<State> /*self*/) {
  TaskScope scope(*this);
  auto pause = kFirstPause;
  for (;;) {
    auto accepted = co_await inner->Accept();
    if (!accepted) {
      if (!temporary(accepted.error().code())) {
        // The inner listener is gone for good (closed, or a fault we cannot wait out).
        (void)close();
        co_return;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      auto woke = co_await (timer.async_wait(async::use_tuple) || done.async_wait(async::use_tuple));
      if (woke.index() == 1 || done.fired()) co_return;
      if (pause < kStopDoubling) pause *= 2;
      continue;
    }
    admit(std::move(*accepted));
    pause = kFirstPause;
  }
}

void Listener::State::admit(std::unique_ptr<async::Stream> raw) {
  std::string host = sourceHost(raw->remote_address());
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu);
    const auto it = ips.find(host);
    const bool refuse = closed || pending.size() >= limit || (perIP > 0 && it != ips.end() && it->second >= perIP);
    if (!refuse) {
      id = ++nextId;
      pending.emplace(id, host);
      ++ips[host];
      tasks.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  if (id == 0) {
    raw->close();
    return;
  }
  // A strand per connection: the decoder's read and its timers complete on several threads otherwise.
  auto strand = asio::make_strand(raw->get_executor());
  async::spawn(strand, decodeOne(shared_from_this(), id, std::move(host), std::move(raw)), "decodeOne");
}

asio::awaitable<void> Listener::State::decodeOne(std::shared_ptr<State> /*self*/, std::uint64_t id, std::string host,
                                                 std::unique_ptr<async::Stream> raw) {
  TaskScope scope(*this);
  // Closing the listener cancels the decoder, which drops (and so closes) the raw connection, rather than
  // closing the socket under a read that another thread may be starting.
  auto outcome = co_await (decode(std::move(raw)) || done.async_wait(async::use_tuple));
  std::unique_ptr<async::Stream> decoded;
  if (auto* result = std::get_if<0>(&outcome); result != nullptr && result->has_value()) {
    decoded = std::move(**result);
  }

  std::unique_ptr<async::Stream> refused;
  {
    std::lock_guard lock(mu);
    pending.erase(id);
    if (auto it = ips.find(host); it != ips.end() && --it->second == 0) ips.erase(it);
    // Offered under the mutex, which Close also holds while it shuts the queue: nothing enters the queue
    // after Close has emptied it.
    if (decoded && !closed) (void)ready.try_send(std::move(decoded));  // leaves it here when full
    refused = std::move(decoded);
  }
  if (refused) refused->close();
}

base::Result<void> Listener::State::close() {
  base::Result<void> result;
  {
    std::lock_guard lock(mu);
    if (closed) return {};
    closed = true;
    done.fire();  // ends the accept task's pause and cancels every decoder
    result = inner->Close();
    ready.close();
  }
  tasks.fetch_add(1, std::memory_order_acq_rel);
  async::spawn(executor, drain(shared_from_this()), "drain");
  return result;
}

// Connections that were decoded but never accepted are closed now, not whenever the listener is destroyed.
asio::awaitable<void> Listener::State::drain(std::shared_ptr<State> /*self*/) {
  TaskScope scope(*this);
  for (;;) {
    auto [ec, conn] = co_await ready.async_receive();
    if (ec) co_return;
    if (conn) conn->close();
  }
}

std::unique_ptr<Listener> Listener::New(asio::any_io_executor executor, std::unique_ptr<async::StreamListener> inner,
                                        std::size_t limit, std::size_t perIP, Decoder decode) {
  auto state = std::make_shared<State>(executor, std::move(inner), limit, perIP, std::move(decode));
  state->tasks.fetch_add(1, std::memory_order_acq_rel);
  async::spawn(asio::make_strand(executor), state->acceptLoop(state), "ingress accept loop");
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() { (void)state_->close(); }

asio::awaitable<DecodeResult> Listener::Accept() {
  const auto state = state_;
  auto [ec, conn] = co_await state->ready.async_receive();
  if (ec || state->done.fired()) {
    if (conn) conn->close();
    co_return closedError();
  }
  co_return std::move(conn);
}

base::Result<void> Listener::Close() { return state_->close(); }

std::string Listener::Addr() const { return state_->inner->Addr(); }

std::size_t Listener::BackgroundTasks() const { return state_->tasks.load(std::memory_order_acquire); }

}  // namespace common::ingress
