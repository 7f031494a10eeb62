// An in-process server for connection-layer tests: the handshake and a ConnectionService on one end of a
// socketpair, on a strand of an io_context with two threads; the test drives the other end with the
// blocking TestClient, so it can send exactly the messages (and the faults) it wants and read exactly
// what the server answers. Server-side steps run as coroutines on another strand, so every channel
// operation crosses executors the way copy loops of other connections do.
#pragma once

#include "ssh/connection.h"
#include "ssh/test_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace ssh::testing {

struct ConnectionKeys {
  PrivateKey host = make_key("ED25519");
  PrivateKey user = make_key("ED25519");
};
inline const ConnectionKeys& connection_keys() {
  static const ConnectionKeys k;
  return k;
}

// Connection-layer messages as a client sends them.
inline std::string byte_msg(std::uint8_t type) { return std::string(1, static_cast<char>(type)); }
inline std::string open_msg(std::string_view type, std::uint32_t sender, std::uint32_t window,
                            std::uint32_t max_packet, std::string_view extra = "") {
  return byte_msg(msg::kChannelOpen) + str(type) + u32(sender) + u32(window) + u32(max_packet) + std::string(extra);
}
inline std::string data_msg(std::uint32_t recipient, std::string_view data) {
  return byte_msg(msg::kChannelData) + u32(recipient) + str(data);
}
inline std::string adjust_msg(std::uint32_t recipient, std::uint32_t bytes) {
  return byte_msg(msg::kChannelWindowAdjust) + u32(recipient) + u32(bytes);
}
inline std::string eof_msg(std::uint32_t recipient) { return byte_msg(msg::kChannelEof) + u32(recipient); }
inline std::string close_msg(std::uint32_t recipient) { return byte_msg(msg::kChannelClose) + u32(recipient); }
inline std::string channel_request_msg(std::uint32_t recipient, std::string_view type, bool want_reply,
                                       std::string_view payload = "") {
  return byte_msg(msg::kChannelRequest) + u32(recipient) + str(type) + std::string(1, want_reply ? '\1' : '\0') +
         std::string(payload);
}
inline std::string global_request_msg(std::string_view type, bool want_reply, std::string_view payload = "") {
  return byte_msg(msg::kGlobalRequest) + str(type) + std::string(1, want_reply ? '\1' : '\0') + std::string(payload);
}

inline std::uint8_t type_of(const std::optional<std::string>& m) {
  return m && !m->empty() ? static_cast<std::uint8_t>((*m)[0]) : 0;
}
// A reader past the message number.
inline wire::Reader body(const std::string& m) { return wire::Reader(std::string_view(m).substr(1)); }

// The service's defaults, but sessions get their whole window at once: most tests read sessions and look
// at every message the client gets, and the grant a session's first read brings would come at a moment
// that depends on the threads. The small first window has its own test, with the real defaults.
inline ConnectionConfig harness_config() {
  ConnectionConfig c;
  c.unread_session_window = c.window_size;
  return c;
}

class ServiceHarness {
 public:
  explicit ServiceHarness(ConnectionConfig config = harness_config())
      : config_(config),
        work_(asio::make_work_guard(io_)),
        server_strand_(asio::make_strand(io_)),
        app_strand_(asio::make_strand(io_)) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_ = std::make_unique<TestClient>(fds[1]);
    asio::local::stream_protocol::socket sock(server_strand_, asio::local::stream_protocol(), fds[0]);
    asio::co_spawn(server_strand_, start(std::make_unique<async::UnixStream>(std::move(sock))), asio::detached);
    for (auto& t : threads_) {
      t = std::thread([this] {
        io_.run();
        ++finished_;
      });
    }
  }

  // Ends the connection and checks that nothing is left waiting: every task must end once it is gone.
  ~ServiceHarness() {
    client_->close();
    if (service_) service_->close();
    service_.reset();
    work_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (finished_ < threads_.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (finished_ < threads_.size()) {
      ADD_FAILURE() << "tasks still waiting after the connection ended";
      io_.stop();
    }
    for (auto& t : threads_) t.join();
  }

  TestClient& client() { return *client_; }

  // Handshake and authentication as "alice"; returns the server's service.
  std::shared_ptr<ConnectionService> connect() {
    EXPECT_TRUE(client_->handshake()) << client_->error;
    EXPECT_EQ(client_->authenticate("alice", connection_keys().user, "ssh-ed25519"), msg::kUserauthSuccess)
        << client_->error;
    auto ready = service_ready_.get_future();
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no service";
      return nullptr;
    }
    service_ = ready.get();
    return service_;
  }

  // Runs f on the application strand and waits for its result.
  template <class T>
  T run(std::function<asio::awaitable<T>()> f) {
    std::promise<T> done;
    asio::co_spawn(app_strand_, std::move(f), [&done](std::exception_ptr e, T v) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
    auto fut = done.get_future();
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "server-side step did not finish";
      io_.stop();
      std::terminate();
    }
    return fut.get();
  }

  // Starts f on the application strand; the future is ready when it ends.
  std::shared_future<void> spawn(std::function<asio::awaitable<void>()> f) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> fut = done->get_future().share();
    asio::co_spawn(app_strand_, std::move(f), [done](std::exception_ptr) { done->set_value(); });
    return fut;
  }

  asio::any_io_executor app_executor() const { return app_strand_; }

  static ServerConfig server_config() {
    ServerConfig c;
    c.host_keys = {connection_keys().host};
    c.public_key_callback = [](const ConnMetadata&, const PublicKey& key) -> base::Result<Permissions> {
      if (key == connection_keys().user.public_key()) return Permissions{};
      return base::Error("public key is not authorized");
    };
    return c;
  }

 private:
  asio::awaitable<void> start(std::unique_ptr<async::Stream> stream) {
    auto conn = co_await handshake(std::move(stream), server_config());
    if (!conn) {
      service_ready_.set_value(nullptr);
      co_return;
    }
    service_ready_.set_value(ConnectionService::start(std::move(*conn), config_));
  }

  ConnectionConfig config_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::any_io_executor server_strand_;
  asio::any_io_executor app_strand_;
  std::unique_ptr<TestClient> client_;
  std::promise<std::shared_ptr<ConnectionService>> service_ready_;
  std::shared_ptr<ConnectionService> service_;
  std::array<std::thread, 2> threads_;
  std::atomic<std::size_t> finished_{0};
};

// Receives the next element of a queue on the calling coroutine's executor; nullopt once it is closed.
template <class T>
asio::awaitable<std::optional<T>> next(async::BoundedQueue<T>& queue) {
  auto [ec, v] = co_await queue.async_receive();
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(v));
}

// The client opens a channel and waits for the confirmation, which the server's app must give; returns
// the server's id for the channel.
inline std::optional<std::uint32_t> read_confirmation(TestClient& c, std::uint32_t client_id,
                                                      std::uint32_t* window = nullptr,
                                                      std::uint32_t* max_packet = nullptr) {
  auto m = c.read_message();
  if (type_of(m) != msg::kChannelOpenConfirmation) return std::nullopt;
  auto r = body(*m);
  if (r.uint32() != client_id) return std::nullopt;
  auto server_id = r.uint32();
  auto w = r.uint32();
  auto mp = r.uint32();
  if (window && w) *window = *w;
  if (max_packet && mp) *max_packet = *mp;
  return server_id;
}


// Accepts the next channel the client opens and hands it over.
inline asio::awaitable<std::unique_ptr<Channel>> accept_next(ConnectionService& s) {
  auto nc = co_await next(s.new_channels());
  if (!nc) co_return nullptr;
  auto ch = co_await nc->accept();
  co_return ch ? std::move(*ch) : nullptr;
}

// The client opens a session channel that the server accepts; returns the server's id for it.
inline std::uint32_t open_accepted(ServiceHarness& h, ConnectionService& s, std::unique_ptr<Channel>& out,
                                   std::uint32_t client_id, std::uint32_t window = 1 << 20,
                                   std::uint32_t max_packet = 32768) {
  h.client().send(open_msg("session", client_id, window, max_packet));
  out = h.run<std::unique_ptr<Channel>>([&]() { return accept_next(s); });
  EXPECT_TRUE(out);
  auto id = read_confirmation(h.client(), client_id);
  EXPECT_TRUE(id) << h.client().error;
  return id.value_or(0);
}

}  // namespace ssh::testing
