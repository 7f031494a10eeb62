/*
 * Runs one SSH connection from hand-over to its end, as coroutines around a shared context and
 * channel service. handleSSHConn turns away blocked clients and sessions without an identity, then
 * starts a task for each queue of incoming work (forwards, sessions, other channels) and timer
 * tasks that watch for a connection with no forward or a silent client. The tasks share a
 * Completion, fired when a forward or private connection succeeds, which disarms the no-forward
 * watchdog, and a tracker that counts uses and closes an idle connection. Text for the user goes
 * through one writer, created before there is a session channel.
 */
#include "sshtunnel/connection.h"

#include "async/task.h"
#include "base/strip_port.h"
#include "log/logger.h"
#include "ssh/wire.h"
#include "sshtunnel/config/blocked_versions.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/forward/alias/private_tcp_forward.h"
#include "sshtunnel/forward/forward_state.h"
#include "sshtunnel/tunnels/registry.h"
#include "sshtunnel/metrics/server_metrics.h"
#include "sshtunnel/plugin/standalone_plugin_events.h"
#include "sshtunnel/session/connection_context.h"
#include "sshtunnel/session/server.h"
#include "sshtunnel/session/session_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace sshtunnel {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Counted from the start of the watchdog, not from the hint. kNoForwardHintText tells the user "15
// seconds", so the two have to change together.
constexpr auto kNoForwardTimeout = 15s;
// A connection with nothing published by then hears how to ask for a tunnel, well before it is closed:
// clients ask for their forwards before (or just after) opening the session.
constexpr auto kNoForwardHintDelay = 3s;
constexpr std::string_view kNoForwardHintText =
    "No tunnel is open on this connection. To publish a local web service, connect with "
    "-R 80:localhost:PORT (PORT: where it listens). Without a tunnel this connection closes after 15 seconds.\r\n";
// Bounded because a client may never open a session (ssh -N does not); the tasks for late sessions
// and for other channels start only after this wait.
constexpr auto kInitialSessionWait = 2s;
// OpenSSH answers it (with failure, as an unknown request) whatever its own settings.
constexpr std::string_view kKeepAliveRequest = "keepalive@openssh.com";
constexpr int kMaxUnansweredKeepAlives = 3;

// Fields in the order they are read from the extra data of a "direct-tcpip" open: target host and
// port, then originator address and port.
struct DirectTCPIPData {
  std::string host;
  std::uint32_t port = 0;
  std::string originHost;
  std::uint32_t originPort = 0;
};

// Fields that fail to decode stay empty or zero.
DirectTCPIPData decodeDirectTCPIP(std::string_view data) {
  // Decoding stops at the first field that fails, since the later ones have no known position.
  // Data cut off after the host "db" yields port 0, and the caller then looks up "db:0" like any
  // other alias.
  DirectTCPIPData d;
  ssh::wire::Reader r(data);
  auto host = r.string();
  if (!host) return d;
  d.host = std::string(*host);
  auto port = r.uint32();
  if (!port) return d;
  d.port = *port;
  auto origin = r.string();
  if (!origin) return d;
  d.originHost = std::string(*origin);
  if (auto op = r.uint32()) d.originPort = *op;
  return d;
}

constexpr std::string_view kNoTunnelsText = "No tunnels are open for your key.\r\n";
constexpr std::string_view kTunnelsHeading = "Tunnels open for your key:\r\n";

// "3h2m", "4m5s", "12s": how long a tunnel has been up, to the second under an hour.
std::string formatAge(std::chrono::system_clock::duration age) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // system_clock can be set back after a tunnel started, which would make the age negative; such a
  // tunnel shows "0s".
  if (seconds < 0) seconds = 0;
  // 245 seconds give h = 0, m = 245 / 60 % 60 = 4 and sec = 5, hence "4m5s". From one hour up the
  // seconds are dropped.
  const auto h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

// What "--list" shows: every live forward of the identity, over all its connections, oldest first.
std::string listIdentityForwards(const standaloneTunnelRegistry& registry, const std::string& identityID) {
  std::vector<standalonePluginTunnel> mine;
  std::string cursor;
  // The registry is read in pages of up to 500 and filtered here, so the loop goes on even when a
  // page holds nothing of this identity; an empty cursor marks the last page.
  do {
    auto [page, next] = registry.list(cursor, 500);
    for (auto& t : page) {
      if (t.Identity.ID == identityID) mine.push_back(std::move(t));
    }
    cursor = std::move(next);
  } while (!cursor.empty());
  if (mine.empty()) return std::string(kNoTunnelsText);
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
  const auto now = std::chrono::system_clock::now();
  std::string out(kTunnelsHeading);
  for (const auto& t : mine) {
    // Any protocol other than "http" and "tcp" is shown as an alias; private aliases are
    // registered as "private-tcp".
    const std::string_view kind = t.Protocol == "http" ? "HTTP" : t.Protocol == "tcp" ? "TCP" : "alias";
    out += "  ";
    out += kind;
    // Pads the kind to six columns so that the endpoints line up: "HTTP" gets 2 spaces, "TCP" 3
    // and "alias" 1. The min keeps the unsigned subtraction from wrapping should a longer kind be
    // added.
    out.append(6 - std::min<std::size_t>(kind.size(), 5), ' ');
    out += t.Endpoint;
    out += "  up ";
    out += formatAge(now - t.StartedAt);
    out += "\r\n";
  }
  return out;
}

asio::awaitable<void> noForwardWatchdog(std::shared_ptr<async::Context> ctx, async::Completion accepted,
                                        std::shared_ptr<ssh::ConnectionService> conn, std::string remoteIP,
                                        std::string userID, std::shared_ptr<BufferedSessionWriter> writer) {
  const auto executor = co_await asio::this_coro::executor;
  // Both timers start here, so the closing deadline runs on while the hint is awaited: after the
  // hint at 3 seconds, 12 remain.
  asio::steady_timer timer(executor, kNoForwardTimeout);
  asio::steady_timer hint(executor, kNoForwardHintDelay);
  auto early = co_await (ctx->async_wait(async::use_tuple) || accepted.async_wait(async::use_tuple) ||
                         hint.async_wait(async::use_tuple));
  // Index 2 is the hint timer. Any other result means that the connection ended or something was
  // accepted, and then there is neither a hint nor a close.
  if (early.index() != 2) co_return;
  (void)writer->Write(std::string(kNoForwardHintText));
  auto first = co_await (ctx->async_wait(async::use_tuple) || accepted.async_wait(async::use_tuple) ||
                         timer.async_wait(async::use_tuple));
  // Closes only if the deadline itself won the race and its wait ended without an error; a
  // cancelled timer must not close the connection.
  if (first.index() == 2 && !std::get<0>(std::get<2>(first))) {
    logging::debug("closing SSH connection with no accepted forwarding",
                   {{"remoteIP", remoteIP}, {"ClientVersion", conn->client_version()}, {"userID", userID}});
    conn->close();
  }
}

// A client silent for `interval` is sent a keep-alive, and another each interval it stays silent; the
// connection is closed when the interval after the third passes in silence too, so a client that vanished
// without a FIN (a laptop put to sleep, a dropped route) gives its names up within four intervals of its
// last packet instead of holding them until a write times out. Any packet counts as an answer: the reply,
// or traffic that crossed the keep-alive.
asio::awaitable<void> keepAliveTask(std::shared_ptr<async::Context> ctx, std::shared_ptr<ssh::ConnectionService> conn,
                                    std::chrono::nanoseconds interval, std::string remoteIP, std::string userID) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  conn->stamp_arrivals();
  // With an interval of 30 seconds and the last packet at 0, keep-alives go out at 30, 60 and 90,
  // and the connection closes at 120. A packet at 70 resets the count when the loop wakes at 90,
  // and the next keep-alive is then due at 100.
  int unanswered = 0;
  std::chrono::steady_clock::time_point sent;
  for (;;) {
    const auto heard = conn->last_arrival();
    if (heard > sent) unanswered = 0;
    // While nothing is outstanding the interval runs from the last packet; after a keep-alive it
    // runs from that keep-alive, or the next would be due at once.
    const auto due = (unanswered == 0 ? heard : sent) + interval;
    if (std::chrono::steady_clock::now() < due) {
      timer.expires_at(due);
      auto woke = co_await (ctx->async_wait(async::use_tuple) || timer.async_wait(async::use_tuple));
      if (woke.index() == 0) co_return;
      // Arriving packets do not wake this task, so after each sleep the deadline is worked out
      // afresh from last_arrival().
      continue;
    }
    if (unanswered == kMaxUnansweredKeepAlives) {
      logging::debug("closing SSH connection with unanswered keep-alives",
                     {{"remoteIP", remoteIP}, {"ClientVersion", conn->client_version()}, {"userID", userID}});
      conn->close();
      co_return;
    }
    // The time is taken before sending, so that the answer counts as later than `sent` and clears
    // the count.
    sent = std::chrono::steady_clock::now();
    ++unanswered;
    conn->send_probe(std::string(kKeepAliveRequest));
  }
}

// Awaits each forward's decision before receiving the next, so the requests of one connection are
// settled in the order they arrive. An accepted forward disarms the watchdog and counts as a use
// until its completion fires; a refused one does neither.
asio::awaitable<void> forwardsTask(ForwardState& forwards, ssh2::ServiceQueues queues, std::shared_ptr<BufferedSessionWriter> writer,
                                   std::vector<std::string> offered, async::Completion accepted,
                                   std::shared_ptr<sshConnectionUseTracker> tracker) {
  for (;;) {
    auto [ec, pf] = co_await queues.forwards->async_receive();
    if (ec) break;
    auto done = co_await handlePortForward(forwards, std::move(pf), writer, offered);
    if (done) {
      accepted.fire();
      tracker->track(std::move(done));
    }
  }
}

asio::awaitable<void> lateSessionTask(ssh2::ServiceQueues queues, std::shared_ptr<BufferedSessionWriter> writer,
                                      bool delivered) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, session] = co_await queues.sessions->async_receive();
    if (ec) break;
    // One session per connection gets the writer and the key loop. Further ones are still taken
    // off the queue, but nothing is attached to them.
    if (delivered) continue;
    delivered = true;
    writer->SetTarget(session->channel);
    async::spawn(executor, inputLoop(session->channel, writer), "inputLoop");
  }
}

asio::awaitable<void> otherChannelsTask(ForwardState& forwards, ssh2::ServiceQueues queues, std::shared_ptr<async::Context> ctx,
                                        std::shared_ptr<ssh::ConnectionService> conn, async::Completion accepted,
                                        std::shared_ptr<sshConnectionUseTracker> tracker) {
  for (;;) {
    auto [ec, nc] = co_await queues.others->async_receive();
    if (ec) break;
    if (nc.type() != "direct-tcpip") {
      nc.reject(ssh::open_failure::kUnknownChannelType, "unknown channel type: " + nc.type());
      continue;
    }
    const DirectTCPIPData d = decodeDirectTCPIP(nc.extra_data());
    // The policy shares ownership of the context and the service, so it stays valid across the
    // suspensions of the connect handler. It checks an alias held on this server.
    PrivateConnectPolicy check = [ctx, conn](const ssh2::PortForward& target) {
      return standalonePluginCheckPrivateConnect(*ctx, *conn, target);
    };
    // Raw pointers are enough here: this coroutine's own parameters keep both objects alive until
    // the awaited handler returns.
    const PrivateConnector connector{ctx.get(), conn.get()};
    // Awaits the opening of the channel, not the life of the bridge, so a long transfer does not
    // hold up the next channel.
    auto done = co_await handlePrivateTcpConnectWithPolicy(*forwards.aliases, d.host, d.port, std::move(nc), std::move(check), connector);
    if (done) {
      accepted.fire();
      tracker->track(std::move(done));
    }
  }
}

}  // namespace

asio::awaitable<void> inputLoop(std::shared_ptr<ssh::Channel> session, std::shared_ptr<BufferedSessionWriter> w) {
  char buf[8];
  for (;;) {
    // Clearing the buffer before each read is what makes the test of buf[1] work: a single key
    // typed after a longer read would otherwise be followed by a byte left over from it.
    std::memset(buf, 0, sizeof buf);
    auto r = co_await session->read_some(asio::buffer(buf, sizeof buf));
    if (r.ec) break;
    // Two or more bytes at once are pasted text or an escape sequence, not a key.
    if (buf[1] != 0) continue;
    // In raw terminal input 3 is Ctrl-C and 13 is Enter. Closing the session channel ends this
    // loop, not the connection.
    if (buf[0] == 3) {
      session->close();
      break;
    }
    if (buf[0] == 13) (void)w->Write("\r\n");
  }
}

void sshConnectionUseTracker::track(std::optional<async::Completion> done) {
  if (!done) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // A new use ends the idle period, so the pending close is called off.
    if (timer_) {
      timer_->cancel();
      timer_.reset();
    }
    // The metric counts connections in use, not uses, so it moves only when active_ goes from 0 to
    // 1 and back.
    if (active_ == 0) ++metrics::collectedCounts().sshConnectionsWithActiveUse;
    ++active_;
  }
  // Registered after the lock is released, because finished() takes mu_ too and would deadlock if
  // the callback ran at once. The weak pointer keeps a long-lived forward from holding the
  // tracker, and through it the connection.
  done->after_func([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->finished();
  });
}

// Ends one use. When the last one ends, the idle timer is armed; a connection that never had a use
// gets no timer here and is left to noForwardWatchdog.
void sshConnectionUseTracker::finished() {
  std::lock_guard lock(mu_);
  if (stopped_ || active_ <= 0) return;
  if (--active_ > 0) return;
  --metrics::collectedCounts().sshConnectionsWithActiveUse;
  if (timeout_ <= std::chrono::nanoseconds::zero()) return;
  auto timer = std::make_shared<asio::steady_timer>(conn_->get_executor(), timeout_);
  timer_ = timer;
  timer->async_wait([weak = weak_from_this(), timer](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      // Cancelling cannot recall a handler that is already queued, so the handler checks that it
      // still belongs to the current timer and that no use has begun since.
      if (self->stopped_ || self->active_ != 0 || self->timer_ != timer) return;
      self->timer_.reset();
    }
    // Closes outside the lock, so that whatever the close sets off can call back into the tracker.
    self->conn_->close();
  });
}

void sshConnectionUseTracker::stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  // finished() does nothing once stopped_ is set, so a connection that ends while in use leaves
  // the metric here. The early return above keeps a second stop() from subtracting twice.
  if (active_ > 0) --metrics::collectedCounts().sshConnectionsWithActiveUse;
}

asio::awaitable<void> handleSSHConn(ForwardState& forwards, std::unique_ptr<ssh::Connection> conn, std::vector<std::string> offeredKeyFingerprints,
                                    standaloneAuthSession session) {
  // The admission blocklist again: whoever hands a connection in, these lines never get a session.
  if (isBlockedClientVersion(conn->client_version())) {
    conn->close();
    co_return;
  }
  const std::string remoteIP = util::StripPort(conn->remote_address());
  logging::debug("HandleSSHConn", {{"remoteIP", remoteIP}});
  if (session.Identity.ID.empty()) {
    logging::warn("Standalone SSH connection rejected: authorized identity missing", {{"remoteIP", remoteIP}});
    conn->close();
    co_return;
  }

  auto writer = std::make_shared<BufferedSessionWriter>();
  auto ctx = newConnectionContext(session, writer);
  const std::string userID = session.Identity.ID;
  auto executor = co_await asio::this_coro::executor;
  ssh::ConnectionConfig connConfig;
  connConfig.buffer_budget = static_cast<std::uint64_t>(runtimeLimits().sshBufferBudget);
  auto svc = ssh::ConnectionService::start(std::move(conn), connConfig);
  // The listing callback refers to the registry, which outlives the connection, and holds its own
  // copy of the user ID.
  auto queues = ssh2::ServiceChans(ctx, svc, [&registry = forwards.tunnels.registry, userID] {
    return listIdentityForwards(registry, userID);
  });

  auto tracker = std::make_shared<sshConnectionUseTracker>(svc, runtimeLimits().sshNoActiveUseTimeout);
  async::Completion accepted;

  async::spawn(executor, noForwardWatchdog(ctx, accepted, svc, remoteIP, userID, writer), "noForwardWatchdog");
  if (const auto interval = settings().ssh_keepalive_interval; interval > 0s) {
    async::spawn(executor, keepAliveTask(ctx, svc, interval, remoteIP, userID), "keepAliveTask");
  }
  // Started before the wait for a session, so that forwards are answered at once and also for
  // clients that open no session.
  async::spawn(executor, forwardsTask(forwards, queues, writer, std::move(offeredKeyFingerprints), accepted, tracker), "forwardsTask");

  logging::debug("waiting for initial session");
  bool delivered = false;
  {
    asio::steady_timer timer(executor, kInitialSessionWait);
    auto first = co_await (queues.sessions->async_receive() || timer.async_wait(async::use_tuple));
    if (first.index() == 0) {
      auto& [ec, s] = std::get<0>(first);
      if (!ec) {
        delivered = true;
        logging::debug("got initial session");
        writer->SetTarget(s->channel);
        async::spawn(executor, inputLoop(s->channel, writer), "inputLoop");
      }
      // A closed queue: the connection is ending; the writer keeps buffering.
    } else {
      logging::debug("timed out waiting for initial session");
      writer->SetDiscard();
    }
  }
  // Visitors who came before the session command stop waiting for the options now.
  if (const auto* holder = ctx->value<proxyOptionsKey>(); holder && *holder) (*holder)->Settle();
  // Must not start earlier: it receives from the same queue as the initial wait above and could
  // take the first session away from it.
  async::spawn(executor, lateSessionTask(queues, writer, delivered), "lateSessionTask");
  async::spawn(executor, otherChannelsTask(forwards, queues, ctx, svc, accepted, tracker), "otherChannelsTask");

  co_await svc->wait();

  // Stopping comes first: completions that fire during the cancellation then find a stopped
  // tracker and arm no idle timer for a connection that has already ended. The cancellation
  // releases the watchdog and keep-alive tasks, which wait on the context.
  tracker->stop();
  ctx->cancel();
}

}  // namespace sshtunnel
