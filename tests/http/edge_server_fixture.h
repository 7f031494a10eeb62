// The edge server alone on a loopback port, run by one io thread, with a handler chosen by the test.
#pragma once

#include "http/edge_server.h"
#include "sshtunnel/forward/http/edge_fixture.h"

namespace edgetest {

// Each start() serves on a port of its own; every server runs on the one io thread.
class EdgeServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!servers_.empty()) {
      std::promise<void> closed;
      asio::post(io_, [&] {
        for (auto& server : servers_) server->Close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int start(sh::EdgeHandler handler, sh::EdgeServerOptions options = {60s, 120s, nullptr}) {
    auto server = std::make_shared<sh::EdgeServer>(options, std::move(handler));
    auto ln = sshtunnel::listen(io_, "127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    std::shared_ptr<sshtunnel::Listener> listener = std::move(*ln);
    const std::string addr = listener->Addr();
    servers_.push_back(server);
    asio::co_spawn(
        io_, [server, listener]() -> asio::awaitable<void> { co_await server->Serve(*listener); }, asio::detached);
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<sh::EdgeServer>> servers_;
};

}  // namespace edgetest
