// A real etcd (Debian's etcd-server) for the cluster tests: one member on loopback ports, its data in a
// fresh temporary folder, stopped and removed with the fixture. Tests skip when /usr/bin/etcd is absent.
#pragma once

#include "sshtunnel/cluster/etcd_client.h"
#include "sshtunnel/cluster/node.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace cluster_test {

namespace asio = boost::asio;

inline constexpr const char* kEtcd = "/usr/bin/etcd";

inline unsigned short freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs an awaitable to its end on a fresh io_context and returns its value.
template <class T>
T runAwait(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

inline void runAwait(asio::awaitable<void> work) {
  asio::io_context io;
  asio::co_spawn(io, std::move(work), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

class EtcdProcess {
 public:
  EtcdProcess() {
    char tmpl[] = "/tmp/etcd-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    clientPort_ = freePort();
    peerPort_ = freePort();
    Start();
  }
  ~EtcdProcess() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Start() {
    const std::string client = "http://127.0.0.1:" + std::to_string(clientPort_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
    std::vector<std::string> args{kEtcd,
                                  "--data-dir=" + dir_ + "/data",
                                  "--listen-client-urls=" + client,
                                  "--advertise-client-urls=" + client,
                                  "--listen-peer-urls=" + peer,
                                  "--initial-advertise-peer-urls=" + peer,
                                  "--initial-cluster=default=" + peer,
                                  "--logger=zap",
                                  "--log-outputs=" + dir_ + "/etcd.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, kEtcd, nullptr, nullptr, argv.data(), environ), 0);
    // Ready when it answers a range; it starts in well under a second.
    sshtunnel::cluster::EtcdClient probe(Options());
    for (int i = 0; i < 200; ++i) {
      auto got = runAwait(probe.Range("ready"));
      if (got) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "etcd exited at start; see " << dir_ << "/etcd.log";
      }
      asio::io_context io;
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      t.wait();
    }
    FAIL() << "etcd did not start";
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(clientPort_); }
  sshtunnel::cluster::EtcdClient::Options Options() const {
    return {.endpoints = {{"127.0.0.1", std::to_string(clientPort_)}}, .timeout = std::chrono::milliseconds(2000)};
  }

 private:
  std::string dir_;
  unsigned short clientPort_ = 0;
  unsigned short peerPort_ = 0;
  pid_t pid_ = -1;
};

inline bool haveEtcd() { return ::access(kEtcd, X_OK) == 0; }

// A node's background tasks (keep-alive, watch, releases) on a thread of their own, as in the program;
// destroying it is what a node that dies does to them.
class Background {
 public:
  Background() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Background() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A node's cache follows the store through its watch, which has no hook to wait on: a bounded poll.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A real etcd for each test, skipped without Debian's etcd-server, and nodes joining it.
class NodesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveEtcd()) GTEST_SKIP() << "no /usr/bin/etcd (Debian etcd-server)";
    etcd_ = std::make_unique<EtcdProcess>();
  }
  static sshtunnel::cluster::NodeConfig config(const std::string& id,
                                               std::chrono::seconds ttl = std::chrono::seconds(2)) {
    return {.nodeId = id, .advertiseAddr = id + ":7000", .leaseTtl = ttl};
  }
  // Start's own answer, for a join that may be refused; `options` default to the fixture's etcd.
  base::Result<std::shared_ptr<sshtunnel::cluster::Node>> start(
      Background& bg, sshtunnel::cluster::NodeConfig config,
      std::optional<sshtunnel::cluster::EtcdClient::Options> options = std::nullopt) {
    return runAwait(sshtunnel::cluster::Node::Start(bg.io().get_executor(), options.value_or(etcd_->Options()),
                                                    std::move(config)));
  }
  std::shared_ptr<sshtunnel::cluster::Node> join(Background& bg, const std::string& id,
                                                 std::chrono::seconds ttl = std::chrono::seconds(2)) {
    auto node = start(bg, config(id, ttl));
    EXPECT_TRUE(node) << (node ? "" : node.error().message());
    return node ? *node : nullptr;
  }
  std::unique_ptr<EtcdProcess> etcd_;
};

}  // namespace cluster_test
