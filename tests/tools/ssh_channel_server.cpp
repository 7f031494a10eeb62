// An SSH server on the connection layer, for black-box tests of channels with real clients.
//
//   ssh_channel_server --listen 127.0.0.1:0 [--host-key FILE]... [--authorized-keys FILE] [--threads N]
//                      [--window BYTES] [--max-packet BYTES] [--max-channels N]
//
// Serves, per authenticated connection:
//   - "session" channels with "exec": the command runs under /bin/sh -c; channel data is its standard
//     input, its standard output and error come back as data and extended data, then "exit-status", EOF
//     and CLOSE. "pty-req" is accepted, "env" refused; "shell" is refused.
//   - "tcpip-forward" / "cancel-tcpip-forward": listens on 127.0.0.1:port (0: a free port, returned in the
//     reply); every accepted connection goes to the client through a "forwarded-tcpip" channel.
//   - "direct-tcpip": connects to the target and copies both ways.
//   - "keepalive@openssh.com": success; other global requests fail.
// Copies honour half-closes in both directions. The io_context runs on several threads, every socket on
// its own strand, so channels are used from executors other than their connection's.
//
// Prints "PORT <n>" once listening, then "AUTH <user> <fingerprint>", "FORWARD <user> <port>",
// "CANCEL <user> <port>", "EXEC <user> <exit status>", "END <user> <cause>" and "FAIL <reason>".
#include "async/socket_stream.h"
#include "ssh/connection.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

// Each copy direction allocates one buffer of this size for its lifetime.
constexpr std::size_t kCopyBuffer = 64 * 1024;

// Held while a line is printed, since coroutines on several threads report through say().
std::mutex out_mu;
void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  // std::endl flushes, so a test reading the output through a pipe sees each line at once.
  std::cout << line << std::endl;
}

// Reads a whole file, in binary so that key data is not altered. A missing file ends the program
// with status 2, so this is for start-up only.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    std::exit(2);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reduces the file to a set of fingerprints, which is all the login check compares. Blank lines
// and lines starting with # are skipped; a malformed key ends the program, so a test cannot run
// with fewer keys than it meant to allow.
std::set<std::string> authorized_fingerprints(const std::string& path) {
  std::set<std::string> out;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    // Cuts trailing blanks and the carriage return of a CRLF file. start was found, so end exists
    // too; with start 2 and end 9 the key text is 9 - 2 + 1 = 8 characters.
    auto end = line.find_last_not_of(" \t\r");
    auto parsed = ssh::parse_authorized_key(std::string_view(line).substr(start, end - start + 1));
    if (!parsed) {
      std::cerr << "bad authorized key: " << parsed.error().message() << "\n";
      std::exit(2);
    }
    out.insert(parsed->key.fingerprint());
  }
  return out;
}

// One direction of a copy: at the end of the source's data the destination is half-closed; on any other
// error both streams are closed so the other direction ends too.
asio::awaitable<void> pump(async::Stream& from, async::Stream& to) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto r = co_await from.read_some(asio::buffer(buf));
    // The bytes come before the error check, so data delivered together with an error or the end
    // of the stream is still passed on.
    if (r.bytes > 0) {
      auto w = co_await to.write_one(asio::buffer(buf.data(), r.bytes));
      if (w.ec) {
        from.close();
        to.close();
        co_return;
      }
    }
    if (r.ec == asio::error::eof) {
      // Only the write side is shut, so the opposite pump can go on delivering a reply after this
      // side has finished sending.
      to.shutdown_write();
      co_return;
    }
    if (r.ec) {
      from.close();
      to.close();
      co_return;
    }
  }
}

// Owns both streams while two pumps run over them by reference. It must wait for both pumps before
// it returns, and they end separately, since a half-close stops just one.
asio::awaitable<void> splice(std::unique_ptr<async::Stream> a, std::unique_ptr<async::Stream> b) {
  co_await (pump(*a, *b) && pump(*b, *a));
  a->close();
  b->close();
}

// ---- exec ----

struct Child {
  // Stays -1 when nothing was started, which is how run_exec recognises a failed spawn.
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  bool reaped = false;
  // The command's whole process group (the shell may have started others that hold the pipes), and only
  // while the pid is still ours: once reaped it may belong to another process.
  void kill() const {
    // The pid check matters because of the minus sign: negating the default -1 would address
    // process 1, and 0 would address the server's own group.
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }
};

// Starts the command with three pipes and returns the server's ends of them. The caller takes over
// those descriptors and must reap the child through wait_child.
Child spawn_shell(const std::string& command) {
  // All pipe ends are close-on-exec, so a command started at the same moment on another thread
  // does not inherit them and hold off this one's end of file. The copies dup2 makes lack the flag
  // and survive the exec.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  // The process has several threads, so the child calls nothing but simple system functions before
  // the exec; a lock held by another thread at the fork would never be released in it. Its setpgid
  // call creates the group that Child::kill addresses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  // The server keeps the writing end of the input and the reading ends of the outputs. The
  // opposite ends had to be closed above: a writer left open here would keep the outputs from ever
  // reaching end of file.
  return Child{pid, in[1], out[0], err[0]};
}

// Nothing in Asio waits for processes: the child is polled (it usually has ended by the time its output
// closed, so the first look finds it).
asio::awaitable<int> wait_child(Child& child) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    int st = 0;
    // WNOHANG makes the call return 0 while the child runs, so the thread stays free for other
    // coroutines.
    const pid_t r = ::waitpid(child.pid, &st, WNOHANG);
    if (r == child.pid) {
      child.reaped = true;
      // Follows the shell's convention: exit 3 gives 3, and death by SIGKILL, signal 9, gives 128
      // + 9 = 137.
      co_return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (r < 0 && errno != EINTR) {
      // The child can no longer be waited for, so its pid must not be signalled from now on
      // either.
      child.reaped = true;
      co_return 255;
    }
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The command's output to the channel. When the channel is gone the command is killed, so that its
// other output ends too.
asio::awaitable<void> child_output(asio::posix::stream_descriptor& pipe, ssh::Channel& ch, bool is_stderr,
                                   const Child& child) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      const asio::const_buffer b(buf.data(), n);
      // Type 0 stands for ordinary channel data, so one call serves both standard output and
      // standard error.
      const std::uint32_t type = is_stderr ? ssh::kExtendedDataStderr : 0;
      // The next read waits for this write, so a client that stops reading fills the pipe and in
      // the end blocks the command instead of growing memory here.
      auto w = co_await ch.write_extended(type, std::span(&b, 1));
      if (w.ec) {
        child.kill();
        co_return;
      }
    }
    // End of file and real errors are treated alike: this output has nothing more to give. The
    // exit status comes from wait_child, not from here.
    if (ec) co_return;
  }
}

// Feeds channel data to the command's standard input until the channel's data ends or a write
// fails. It borrows the channel, the pipe and the child from run_exec, which must outlive it.
asio::awaitable<void> child_input(ssh::Channel& ch, asio::posix::stream_descriptor& pipe, const Child& child) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto r = co_await ch.read_some(asio::buffer(buf));
    if (r.bytes > 0) {
      auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(buf.data(), r.bytes),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (r.ec) {
      // Not the end of the input but the end of the channel or the connection: nobody is left to hear
      // the command.
      if (r.ec != asio::error::eof) child.kill();
      break;
    }
  }
  // Closing the writing end is what tells the command its input is over; without it a command such
  // as cat would wait for more and never exit.
  boost::system::error_code ignored;
  pipe.close(ignored);
}

// Runs one command from start to finish and owns its channel. The order is fixed: drain both
// outputs, reap the child, send the status, then EOF and CLOSE, and last wait for the input copy.
asio::awaitable<void> run_exec(std::shared_ptr<ssh::ConnectionService> service, std::unique_ptr<ssh::Channel> ch,
                               std::string command) {
  auto ex = co_await asio::this_coro::executor;
  Child child = spawn_shell(command);
  if (child.pid < 0) {
    co_await ch->write_stderr("cannot start the command\n");
    ch->close();
    co_return;
  }
  // The descriptors take ownership of the pipe ends and close them when this frame ends.
  asio::posix::stream_descriptor in(ex, child.in), out(ex, child.out), err(ex, child.err);
  // Standard input runs on its own: the command may end without reading it.
  struct InputDone {
    bool done = false;
    asio::steady_timer wake;
  };
  // A timer that never expires serves as an event: cancelling it wakes the waiter. It is shared
  // with the completion handler, which sets the flag before it cancels.
  auto input = std::make_shared<InputDone>(InputDone{false, asio::steady_timer(ex, asio::steady_timer::time_point::max())});
  // The copy runs on this coroutine's own strand, so flag and timer need no lock, and the handler
  // cannot slip in between the check of done and the start of the wait below.
  asio::co_spawn(ex, child_input(*ch, in, child), [input](std::exception_ptr) {
    input->done = true;
    input->wake.cancel();
  });
  // Both outputs must end before the status is sent, so the client has all data first. A
  // background process that keeps a pipe open keeps this waiting even after the shell has exited.
  co_await (child_output(out, *ch, false, child) && child_output(err, *ch, true, child));
  const int status = co_await wait_child(child);
  std::string payload;
  ssh::wire::Writer(payload).uint32(static_cast<std::uint32_t>(status));
  // No reply is requested, and a failed send changes nothing: the channel is closed next either
  // way.
  auto sent = co_await ch->send_request("exit-status", false, payload);
  (void)sent;
  ch->shutdown_write();
  ch->close();
  // The input copy ends once the channel is closed; the descriptors it uses live in this frame.
  while (!input->done) co_await input->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  say("EXEC " + service->user() + " " + std::to_string(status));
}

// Accepts a session channel and answers its requests one by one until an exec arrives or the
// channel ends. One channel runs at most one command.
asio::awaitable<void> serve_session(std::shared_ptr<ssh::ConnectionService> service, ssh::NewChannel nc) {
  auto accepted = co_await nc.accept();
  if (!accepted) co_return;
  std::unique_ptr<ssh::Channel> ch = std::move(*accepted);
  for (;;) {
    auto [ec, req] = co_await ch->requests().async_receive();
    if (ec) co_return;
    if (req.type() == "exec") {
      ssh::wire::Reader r(req.payload());
      auto command = r.string();
      // The payload must be exactly one string; leftover bytes count as malformed. The refusal
      // keeps the loop going, so the client may send another request.
      if (!command || !r.empty()) {
        req.reply(false);
        continue;
      }
      // Answered before the command starts, so the reply is issued ahead of any output.
      req.reply(true);
      // Later requests ("keepalive@openssh.com", signals) are refused from here on.
      ch->refuse_requests();
      // The channel moves into run_exec, so this loop cannot touch it again and has to end here.
      co_await run_exec(service, std::move(ch), std::string(*command));
      co_return;
    }
    req.reply(req.type() == "pty-req");
  }
}

// ---- forwarding ----

struct Forwards {
  // Guards the map, because serve_global and the clean-up in handle run on different strands.
  std::mutex mu;
  // Keyed by the port really bound, which differs from the requested one when the client asked for
  // 0.
  std::map<std::uint32_t, std::shared_ptr<tcp::acceptor>> listeners;
};

asio::awaitable<void> serve_forwarded(std::shared_ptr<ssh::ConnectionService> service, tcp::socket socket,
                                      std::string bind_address, std::uint32_t port) {
  boost::system::error_code ec;
  // A visitor may already have gone; the error overload then yields a default endpoint instead of
  // throwing, and the channel open goes ahead.
  const auto peer = socket.remote_endpoint(ec);
  std::string extra;
  ssh::wire::Writer w(extra);
  // The SSH protocol fixes this order: the forwarded address and port first, then the visitor's
  // address and port.
  w.string(bind_address);
  w.uint32(port);
  w.string(peer.address().to_string());
  w.uint32(peer.port());
  auto ch = co_await service->open_channel("forwarded-tcpip", extra);
  if (!ch) {
    // The client refused the channel or the connection is gone, so the visitor is simply
    // disconnected.
    socket.close(ec);
    co_return;
  }
  (*ch)->refuse_requests();
  co_await splice(std::make_unique<async::TcpStream>(std::move(socket)), std::move(*ch));
}

asio::awaitable<void> accept_forwarded(std::shared_ptr<ssh::ConnectionService> service,
                                       std::shared_ptr<tcp::acceptor> acceptor, std::string bind_address,
                                       std::uint32_t port) {
  for (;;) {
    auto strand = asio::make_strand(acceptor->get_executor());
    auto [ec, socket] = co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor, on a cancel request or at the connection's end, makes the pending
    // accept fail, which is how this loop stops.
    if (ec) co_return;
    asio::co_spawn(strand, serve_forwarded(service, std::move(socket), bind_address, port), asio::detached);
  }
}

// Handles the connection's global requests strictly one after another, so a forward is fully set
// up or refused before a later cancel is looked at.
asio::awaitable<void> serve_global(std::shared_ptr<ssh::ConnectionService> service, std::shared_ptr<Forwards> forwards,
                                   asio::any_io_executor io) {
  for (;;) {
    auto [ec, req] = co_await service->global_requests().async_receive();
    if (ec) co_return;
    if (req.type() == "keepalive@openssh.com") {
      req.reply(true);
      continue;
    }
    if (req.type() != "tcpip-forward" && req.type() != "cancel-tcpip-forward") {
      req.reply(false);
      continue;
    }
    ssh::wire::Reader r(req.payload());
    auto address = r.string();
    auto port = r.uint32();
    // ok() covers both reads, so the port is dereferenced only when it was really parsed. It
    // travels as 32 bits, hence the range check before it is narrowed.
    if (!r.ok() || *port > 65535) {
      req.reply(false);
      continue;
    }
    if (req.type() == "cancel-tcpip-forward") {
      std::shared_ptr<tcp::acceptor> acceptor;
      {
        std::lock_guard lock(forwards->mu);
        // The port alone identifies a listener; the address in the request plays no part, as all
        // listeners sit on loopback.
        auto it = forwards->listeners.find(*port);
        if (it != forwards->listeners.end()) {
          acceptor = it->second;
          forwards->listeners.erase(it);
        }
      }
      if (acceptor) {
        // The accept loop uses the acceptor on its strand, so the close is posted there instead of
        // being done from this one. The captured pointer keeps the acceptor alive after its
        // removal from the map.
        asio::post(acceptor->get_executor(), [acceptor] {
          boost::system::error_code ignored;
          acceptor->close(ignored);
        });
        say("CANCEL " + service->user() + " " + std::to_string(*port));
      }
      req.reply(static_cast<bool>(acceptor));
      continue;
    }
    auto strand = asio::make_strand(io);
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    boost::system::error_code bind_ec;
    // The requested address is not used for binding; it is only repeated to the client in each
    // forwarded channel.
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port));
    acceptor->open(ep.protocol(), bind_ec);
    if (!bind_ec) acceptor->set_option(tcp::acceptor::reuse_address(true), bind_ec);
    if (!bind_ec) acceptor->bind(ep, bind_ec);
    if (!bind_ec) acceptor->listen(asio::socket_base::max_listen_connections, bind_ec);
    // Each step above runs only if the previous ones succeeded, so the first error is kept. The
    // acceptor has one owner here and is closed when it goes out of scope.
    if (bind_ec) {
      req.reply(false);
      continue;
    }
    const std::uint32_t bound = acceptor->local_endpoint().port();
    {
      std::lock_guard lock(forwards->mu);
      forwards->listeners[bound] = acceptor;
    }
    std::string payload;
    // The port is sent back only if the client asked for 0; otherwise it already knows it and the
    // reply stays empty.
    if (*port == 0) ssh::wire::Writer(payload).uint32(bound);
    req.reply(true, payload);
    say("FORWARD " + service->user() + " " + std::to_string(bound));
    // Started after the reply, so the client is told its port before a forwarded channel for it is
    // opened.
    asio::co_spawn(strand, accept_forwarded(service, acceptor, std::string(*address), bound), asio::detached);
  }
}

// Connects to the target before accepting the channel, so that a failed lookup or connection can
// still be reported as a failed open.
asio::awaitable<void> serve_direct(ssh::NewChannel nc) {
  ssh::wire::Reader r(nc.extra_data());
  auto host = r.string();
  auto port = r.uint32();
  // Host and port are all that is needed, so the originator fields that follow are left unread.
  if (!r.ok() || *port > 65535) {
    nc.reject(ssh::open_failure::kConnectFailed, "malformed direct-tcpip data");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(std::string(*host), std::to_string(*port),
                                                          asio::as_tuple(asio::use_awaitable));
  tcp::socket socket(ex);
  // Carries the first failure: a lookup error skips the connect and reaches the same rejection as
  // a refused connection.
  boost::system::error_code cec = rec;
  if (!cec) {
    auto [ec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    cec = ec;
  }
  if (cec) {
    nc.reject(ssh::open_failure::kConnectFailed, cec.message());
    co_return;
  }
  auto ch = co_await nc.accept();
  // If the accept fails, the connected socket is closed as this frame ends.
  if (!ch) co_return;
  (*ch)->refuse_requests();
  co_await splice(std::make_unique<async::TcpStream>(std::move(socket)), std::move(*ch));
}

asio::awaitable<void> serve_channels(std::shared_ptr<ssh::ConnectionService> service, asio::any_io_executor io) {
  for (;;) {
    auto [ec, nc] = co_await service->new_channels().async_receive();
    if (ec) co_return;
    if (nc.type() == "session") {
      // Each channel gets a coroutine and a strand of its own, so a slow lookup or a long command
      // does not hold up the next channel open.
      asio::co_spawn(asio::make_strand(io), serve_session(service, std::move(nc)), asio::detached);
    } else if (nc.type() == "direct-tcpip") {
      asio::co_spawn(asio::make_strand(io), serve_direct(std::move(nc)), asio::detached);
    } else {
      nc.reject(ssh::open_failure::kUnknownChannelType, "unknown channel type: " + nc.type());
    }
  }
}

// Carries one client from handshake to end. The config pointer is a parameter so that the config,
// passed to the handshake by reference, lives as long as this frame.
asio::awaitable<void> handle(tcp::socket socket, std::shared_ptr<const ssh::ServerConfig> config,
                             ssh::ConnectionConfig conn_config, asio::any_io_executor io) {
  auto conn = co_await ssh::handshake(std::make_unique<async::TcpStream>(std::move(socket)), *config);
  if (!conn) {
    say("FAIL " + conn.error().message());
    co_return;
  }
  // Printed before the connection is moved into the service, after which conn must not be used.
  say("AUTH " + (*conn)->user() + " " + (*conn)->public_key().fingerprint());
  auto service = ssh::ConnectionService::start(std::move(*conn), conn_config);
  auto forwards = std::make_shared<Forwards>();
  asio::co_spawn(asio::make_strand(io), serve_global(service, forwards, io), asio::detached);
  asio::co_spawn(asio::make_strand(io), serve_channels(service, io), asio::detached);
  // The two loops above run detached; this wait lasts until the connection ends and yields the
  // reason for the END line.
  const auto cause = co_await service->wait();
  // From here on nothing suspends, so the mutex is never held across a co_await, where the
  // coroutine might resume on another thread.
  std::lock_guard lock(forwards->mu);
  for (auto& [port, acceptor] : forwards->listeners) {
    // The posted handler owns a copy of the pointer, since the map is cleared below, possibly
    // before the handler runs.
    asio::post(acceptor->get_executor(), [acceptor = acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  forwards->listeners.clear();
  say("END " + service->user() + " " + cause.message());
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const ssh::ServerConfig> config,
                                  ssh::ConnectionConfig conn_config, asio::any_io_executor io) {
  for (;;) {
    // A fresh strand on the plain io_context lets clients run in parallel while each client's own
    // handlers stay in sequence. The accepted socket is bound to it from the start.
    auto strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(strand, handle(std::move(socket), config, conn_config, io), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  auto config = std::make_shared<ssh::ServerConfig>();
  ssh::ConnectionConfig conn_config;
  std::set<std::string> allowed;
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and advances i, so the loop does not see the value as an option. It
    // must be called once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      listen = value();
    } else if (arg == "--host-key") {
      auto key = ssh::PrivateKey::parse(read_file(value()));
      if (!key) {
        std::cerr << "host key: " << key.error().message() << "\n";
        return 2;
      }
      config->host_keys.push_back(*key);
    } else if (arg == "--authorized-keys") {
      allowed = authorized_fingerprints(value());
    } else if (arg == "--threads") {
      // The main thread runs the loop too, so anything below 1 is raised to 1.
      threads = std::max(1, std::stoi(value()));
    } else if (arg == "--window") {
      conn_config.window_size = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--max-packet") {
      conn_config.max_packet = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--max-channels") {
      conn_config.max_channels = std::stoul(value());
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  // The generated key lasts only for this run, so its fingerprint changes from one start to the
  // next.
  if (config->host_keys.empty()) config->host_keys.push_back(ssh::PrivateKey::generate_ed25519().value());
  config->public_key_callback = [allowed](const ssh::ConnMetadata&,
                                          const ssh::PublicKey& key) -> base::Result<ssh::Permissions> {
    // The set was copied into the callback, so threads only read it. Without --authorized-keys it
    // is empty and every key is refused.
    if (!allowed.count(key.fingerprint())) return base::Error("public key is not authorized");
    return ssh::Permissions{};
  };

  asio::io_context io;
  asio::signal_set stop(io, SIGTERM, SIGINT);
  // Stopping the context makes run() return in every thread, which is what lets the joins at the
  // end finish.
  stop.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  const auto colon = listen.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
  // This constructor opens, binds and listens, so clients can already connect when PORT is
  // printed. It throws if the address cannot be used.
  tcp::acceptor acceptor(io, ep);
  say("PORT " + std::to_string(acceptor.local_endpoint().port()));
  asio::co_spawn(io, accept_loop(acceptor, config, conn_config, io.get_executor()), asio::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread is one of the workers: --threads 2 adds one thread here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
