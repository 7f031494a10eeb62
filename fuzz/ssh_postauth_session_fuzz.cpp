// libFuzzer target: the connection layer of an authenticated SSH connection, fed a client's messages. A
// real client (the tests' blocking one) connects over a socket pair, runs the key exchange and logs in
// with a fixed key; then every message of the input (uint16 big-endian length, then the payload) goes out
// sealed under the session's keys, and the client closes. The server runs the connection service with an
// application that accepts every channel and echoes what it reads, and answers every global request.
// What the server sends after the login is read and dropped. A run ends when the server has ended the
// connection; it must never crash or hang.
#include "ssh/connection.h"
#include "ssh/test_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

namespace {

namespace asio = boost::asio;

struct Keys {
  ssh::PrivateKey host = ssh::PrivateKey::generate_ed25519().value();
  ssh::PrivateKey user = ssh::PrivateKey::generate_ed25519().value();
};
const Keys& keys() {
  static const Keys k;
  return k;
}

ssh::ServerConfig config() {
  ssh::ServerConfig c;
  c.host_keys = {keys().host};
  c.public_key_callback = [](const ssh::ConnMetadata&, const ssh::PublicKey& key) -> base::Result<ssh::Permissions> {
    if (key == keys().user.public_key()) return ssh::Permissions{};
    return base::Error("public key is not authorized");
  };
  return c;
}

template <class T>
asio::awaitable<std::optional<T>> next(async::BoundedQueue<T>& queue) {
  auto [ec, v] = co_await queue.async_receive();
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(v));
}

asio::awaitable<void> echo(std::unique_ptr<ssh::Channel> ch) {
  char buf[4096];
  for (;;) {
    auto r = co_await ch->read_some(asio::buffer(buf));
    if (r.ec) break;
    auto w = co_await ch->write_one(asio::buffer(buf, r.bytes));
    if (w.ec) break;
  }
  ch->close();
}

asio::awaitable<void> answer(std::shared_ptr<ssh::ConnectionService> svc) {
  for (;;) {
    auto g = co_await next(svc->global_requests());
    if (!g) co_return;
    (void)g->reply(g->type().size() % 2 == 0);
  }
}

asio::awaitable<void> serve(std::unique_ptr<async::Stream> stream) {
  auto conn = co_await ssh::handshake(std::move(stream), config());
  if (!conn) co_return;
  auto svc = ssh::ConnectionService::start(std::move(*conn));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, answer(svc), asio::detached);
  for (;;) {
    auto nc = co_await next(svc->new_channels());
    if (!nc) break;
    if (nc->type() == "x11") {
      nc->reject(ssh::open_failure::kUnknownChannelType, "no");
      continue;
    }
    auto ch = co_await nc->accept();
    if (ch) asio::co_spawn(ex, echo(std::move(*ch)), asio::detached);
  }
  co_await svc->wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::thread server([fd = fds[0]] {
    asio::io_context io;
    asio::local::stream_protocol::socket sock(io, asio::local::stream_protocol(), fd);
    asio::co_spawn(io, serve(std::make_unique<async::UnixStream>(std::move(sock))), asio::detached);
    io.run();
  });
  {
    ssh::testing::TestClient client(fds[1]);
    if (!client.handshake() || client.authenticate("fuzz", keys().user, "ssh-ed25519") != ssh::msg::kUserauthSuccess) {
      std::fprintf(stderr, "login failed: %s\n", client.error.c_str());
      __builtin_trap();  // an honest login must always work
    }
    // The server's answers are drained on the side, so neither end ever waits on a full socket.
    const int drain_fd = ::dup(fds[1]);
    std::thread drain([drain_fd] {
      char buf[65536];
      for (;;) {
        const ssize_t got = ::recv(drain_fd, buf, sizeof buf, 0);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
      }
      ::close(drain_fd);
    });
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 2) {
      const std::size_t len = (std::size_t{static_cast<unsigned char>(in[0])} << 8) | static_cast<unsigned char>(in[1]);
      in.remove_prefix(2);
      const std::string_view payload = in.substr(0, len);
      in.remove_prefix(payload.size());
      if (!payload.empty()) client.send(payload);
    }
    ::shutdown(fds[1], SHUT_WR);
    server.join();
    ::shutdown(fds[1], SHUT_RDWR);
    drain.join();
  }  // the client closes its end
  return 0;
}
