/*
 * Runs two background loops for one SSH connection and hands their results to the caller through
 * three queues. The global-request loop turns forward requests into PortForward records and
 * cancels them by address and port; the channel loop starts a task for each session channel and
 * passes other channels on. A session task applies the command line to the proxy options before it
 * offers the session, so a refused or text-only command yields no session. The forwards queue
 * closes with its loop, the other two when the channel loop and the session tasks have finished.
 */
#include "sshtunnel/session/server.h"

#include "async/task.h"
#include "log/logger.h"
#include "ssh/wire.h"
#include "sshtunnel/session/connection_context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace sshtunnel::ssh2 {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The access rules came after the connection stopped holding visitors back for them.
constexpr std::string_view kLateRulesText =
    "Zelvio: your options came late: access rules apply from now on, and visitors before this line were "
    "served without them\r\n";

// Closes the sessions and other-channels queues once the channel task and every session task have let
// go of it: the new-channel stream has ended and no session can be offered any more.
struct ChannelQueuesCloser {
  explicit ChannelQueuesCloser(ServiceQueues q) : queues(std::move(q)) {}
  // Every copy's destructor would close the queues, so the tasks share one object through a
  // shared_ptr.
  ChannelQueuesCloser(const ChannelQueuesCloser&) = delete;
  ChannelQueuesCloser& operator=(const ChannelQueuesCloser&) = delete;
  ServiceQueues queues;
  ~ChannelQueuesCloser() {
    queues.sessions->close();
    queues.others->close();
  }
};

asio::awaitable<void> handleGlobalRequests(std::shared_ptr<async::Context> ctx,
                                           std::shared_ptr<ssh::ConnectionService> conn, ServiceQueues queues) {
  auto list = std::make_shared<ForwardList>();
  for (;;) {
    auto [ec, req] = co_await conn->global_requests().async_receive();
    if (ec) break;
    const std::string& type = req.type();
    if (type == "tcpip-forward") {
      const channelForwardMsg m = decodeChannelForwardMsg(req.payload());
      // The replier can be called after this pass of the loop, so the request moves to shared
      // storage. Its payload is decoded before that, and type, a reference into req, must not be
      // read afterwards.
      auto request = std::make_shared<ssh::GlobalRequest>(std::move(req));
      ReplyFunc replier = [request](bool ok, std::string_view payload) { return request->reply(ok, payload); };
      auto pf = NewPortForward(ctx, std::move(replier), m.ReqAddr, m.Port, conn);
      // Listed before the callback is registered, so a forward that ends at once cannot be removed
      // first and then stay listed. The callback holds a raw pointer, used for comparison only, so
      // it does not keep the record alive.
      list->add(pf);
      // The record leaves the list when its forward ends, whatever ends it.
      pf->Ctx->after_func([list, raw = pf.get()] { list->remove(raw); });
      // Waits while the queue is full; requests after this one, keep-alives included, are read
      // once the consumer makes room.
      auto [send_ec] = co_await queues.forwards->async_send(std::move(pf));
      if (send_ec) break;
    } else if (type == "cancel-tcpip-forward") {
      const channelForwardMsg m = decodeChannelForwardMsg(req.payload());
      auto pf = list->find(m.ReqAddr, m.Port);
      if (pf) {
        pf->Cancel();
        (void)req.reply(true);
      } else {
        (void)req.reply(false);
      }
    } else if (type == "keepalive@openssh.com") {
      (void)req.reply(true);
    } else {
      (void)req.reply(false);
    }
  }
  queues.forwards->close();
}

// A "--list" or "--help" session: the text on standard output, exit status 0, and the end.
asio::awaitable<void> serveTextSession(ssh::ChannelRequest& req, std::shared_ptr<ssh::Channel> channel,
                                       std::string text) {
  (void)req.reply(true);
  if (!text.empty()) (void)co_await channel->write_one(asio::buffer(text));
  (void)co_await channel->send_request("exit-status", false, uint32Payload(0));
  (void)channel->shutdown_write();
  channel->close();
}

asio::awaitable<void> handleSessionChannel(std::shared_ptr<async::Context> ctx, ssh::NewChannel nc,
                                           std::shared_ptr<ChannelQueuesCloser> closer,
                                           std::weak_ptr<ssh::ConnectionService> weakConn,
                                           std::function<std::string()> listForwards) {
  auto accepted = co_await nc.accept();
  if (!accepted) {
    logging::println("Error accepting SSH channel: " + accepted.error().message());
    co_return;
  }
  std::shared_ptr<ssh::Channel> channel = std::move(*accepted);
  auto& sessions = *closer->queues.sessions;
  bool started = false;
  for (;;) {
    auto [ec, req] = co_await channel->requests().async_receive();
    if (ec) break;
    const std::string& type = req.type();
    if (type == "pty-req") {
      (void)req.reply(true);
    } else if (type == "window-change") {
      // Terminal size changes need no answer.
    } else if (type == "env") {
      (void)req.reply(false);
    } else if (type == "shell" || type == "exec") {
      // A channel runs one shell or exec; further ones are refused once the first is accepted, and
      // the loop goes on answering other requests.
      if (started) {
        (void)req.reply(false);
        continue;
      }
      std::string command;
      if (type == "exec") {
        ssh::wire::Reader r(req.payload());
        auto s = r.string();
        // The payload must be one string and nothing more; trailing bytes are refused like a bad
        // length.
        if (!s || !r.empty()) {
          (void)req.reply(false);
          channel->close();
          break;
        }
        command = std::string(*s);
      }
      if (const auto* holder = ctx->value<proxyOptionsKey>(); holder && *holder) {
        // A shell passes an empty command. Configure succeeds once per holder, so a second session
        // channel that shares the holder is refused here.
        auto configured = (*holder)->Configure(command);
        if (!configured) {
          co_await channel->write_stderr("Zelvio: " + configured.error().message() + "\r\n");
          // OpenSSH takes a refusal and the data before it in the same pass and exits without writing
          // that data out, so the user would never see why. One round trip first gives it a pass in
          // which it writes the line; the refusal follows in the order we promised.
          if (auto conn = weakConn.lock()) (void)co_await conn->send_request("keepalive@openssh.com", true);
          (void)req.reply(false);
          channel->close();
          break;
        }
        if (auto config = (*holder)->Config(); config && config->HasAccessRules() && (*holder)->SettledBeforeOptions()) {
          co_await channel->write_stderr(kLateRulesText);
        }
        if (auto config = (*holder)->Config(); config && (config->Help || config->List)) {
          // Help wins when both are set, and an empty listForwards gives an empty text.
          std::string text = config->Help ? proxyOptionsHelp() : listForwards ? listForwards() : std::string();
          co_await serveTextSession(req, channel, std::move(text));
          break;
        }
      }
      auto session = std::make_shared<Session>(Session{channel});
      // Waits for room in the queue or for the end of ctx, whichever comes first; without the
      // second, a consumer that has stopped reading could leave this task waiting.
      auto offered = co_await (sessions.async_send(std::move(session), async::use_tuple) ||
                               ctx->async_wait(async::use_tuple));
      // Index 1 means ctx ended; index 0 with an error means the queue did not take the session.
      // The request is confirmed only past this test.
      if (offered.index() == 1 || std::get<0>(std::get<0>(offered))) {
        channel->close();
        break;
      }
      (void)req.reply(true);
      started = true;
    } else {
      (void)req.reply(false);
    }
  }
}

asio::awaitable<void> handleNewChannels(std::shared_ptr<async::Context> ctx,
                                        std::shared_ptr<ssh::ConnectionService> conn,
                                        std::shared_ptr<ChannelQueuesCloser> closer,
                                        std::function<std::string()> listForwards) {
  auto executor = conn->get_executor();
  for (;;) {
    auto [ec, nc] = co_await conn->new_channels().async_receive();
    if (ec) break;
    if (nc.type() == "session") {
      // Spawned, not awaited: a session task can run as long as its channel does, and waiting for
      // it would hold up the channels behind it. It gets conn as a weak pointer, so it does not
      // keep the connection alive.
      async::spawn(executor, handleSessionChannel(ctx, std::move(nc), closer, conn, listForwards),
                   "handleSessionChannel");
      continue;
    }
    auto [send_ec] = co_await closer->queues.others->async_send(std::move(nc));
    if (send_ec) break;
  }
}

}  // namespace

// A payload of length 9, "localhost" and port 0x00001F90 gives ReqAddr "localhost" and Port 8080.
// If the address fails to decode, the port is not tried; if only the port fails, the address is
// kept with port 0.
channelForwardMsg decodeChannelForwardMsg(std::string_view payload) {
  channelForwardMsg m;
  ssh::wire::Reader r(payload);
  auto addr = r.string();
  if (!addr) return m;
  m.ReqAddr = std::string(*addr);
  if (auto port = r.uint32()) m.Port = *port;
  return m;
}

void ForwardList::add(std::shared_ptr<PortForward> pf) {
  std::lock_guard lock(mu_);
  list_.push_back(std::move(pf));
}

void ForwardList::remove(const PortForward* pf) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [pf](const auto& p) { return p.get() == pf; });
  if (it != list_.end()) list_.erase(it);
}

std::shared_ptr<PortForward> ForwardList::find(std::string_view addr, std::uint32_t port) const {
  std::lock_guard lock(mu_);
  for (const auto& pf : list_) {
    if (pf->ReqAddr == addr && pf->Port == port) return pf;
  }
  return nullptr;
}

std::size_t ForwardList::size() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

ServiceQueues ServiceChans(std::shared_ptr<async::Context> ctx, std::shared_ptr<ssh::ConnectionService> conn,
                           std::function<std::string()> listForwards) {
  auto executor = conn->get_executor();
  ServiceQueues queues{
      std::make_shared<async::BoundedQueue<std::shared_ptr<Session>>>(executor, 1),
      std::make_shared<async::BoundedQueue<std::shared_ptr<PortForward>>>(executor, 1),
      std::make_shared<async::BoundedQueue<ssh::NewChannel>>(executor, 1),
  };
  async::spawn(executor, handleGlobalRequests(ctx, conn, queues), "handleGlobalRequests");
  // The closer moves into the channel task. The caller gets plain queue pointers, which do not
  // delay the closing.
  auto closer = std::make_shared<ChannelQueuesCloser>(queues);
  async::spawn(executor, handleNewChannels(ctx, conn, std::move(closer), std::move(listForwards)), "handleNewChannels");
  return queues;
}

}  // namespace sshtunnel::ssh2
