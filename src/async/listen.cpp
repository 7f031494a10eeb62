/*
 * Opens listening sockets and turns incoming connections into byte streams. listen() picks TCP or
 * a Unix socket from the form of the address, and the helpers behind it return a Listener that
 * owns one bound acceptor, held in a variant so the members dispatch on its type. AcceptSocket()
 * waits for a connection and rides out temporary shortages, and Accept() wraps its socket as a
 * Stream. Setup runs synchronously and reports failure through base::Result, while accepting is a
 * coroutine that Close() ends by making the accept fail.
 */
#include "async/listen.h"

#include "async/io_pool.h"
#include "async/socket_stream.h"
#include "async/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace sshtunnel {
namespace {

using boost::system::error_code;
using asio::ip::tcp;

// Splits "host:port", "[v6]:port"; the port is required.
base::Result<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
  // Splitting at the last colon leaves IPv6 colons in the host, so "[::1]:22" gives "::1" and
  // "22". Without brackets, "::1:22" leaves "::1" as host and is refused as ambiguous.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Error("address " + std::string(addr) + ": missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Error("address " + std::string(addr) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Error("address " + std::string(addr) + ": too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

// A port number, or a service name from the system's services database.
std::optional<unsigned short> parse_port(const std::string& port) {
  // An empty port counts as 0, which lets the system choose a free port at bind.
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // The length limit keeps stoul from overflowing; five digits can still be too large, so
    // "70000" passes here and fails the range check.
    if (port.size() > 5) return std::nullopt;
    auto n = std::stoul(port);
    if (n > 65535) return std::nullopt;
    return static_cast<unsigned short>(n);
  }
  // The services database stores ports in network byte order, hence ntohs.
  if (const servent* s = ::getservbyname(port.c_str(), "tcp")) return ntohs(static_cast<uint16_t>(s->s_port));
  return std::nullopt;
}

base::Error listen_error(std::string_view address, const std::string& what) {
  return base::Error("listen tcp " + std::string(address) + ": " + what);
}

base::Result<std::unique_ptr<Listener>> listen_tcp(asio::io_context& io, std::string_view address) {
  auto hp = split_host_port(address);
  if (!hp) return base::Error("listen tcp " + std::string(address) + ": " + hp.error().message());
  auto [host, port] = *hp;

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    // Every interface: a dual-stack IPv6 socket where the system has IPv6, else IPv4.
    auto port_num = parse_port(port);
    if (!port_num) return listen_error(address, "unknown port");
    candidates.emplace_back(tcp::v6(), *port_num);
    candidates.emplace_back(tcp::v4(), *port_num);
  } else {
    // This lookup blocks the calling thread. The resolver also interprets the port here, so
    // parse_port serves only the empty-host case.
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return listen_error(address, ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  // Candidates are tried in order and the first that listens wins, so the IPv4 wildcard is reached
  // only when the IPv6 one fails. If all fail, the error reported is the last candidate's.
  error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(io);
    acceptor.open(ep.protocol(), last);
    if (last) continue;
    // With v6_only off, the wildcard socket takes IPv4 clients too, as mapped addresses. A host
    // given explicitly keeps the system's default.
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), last);
    acceptor.set_option(tcp::acceptor::reuse_address(true), last);
    acceptor.bind(ep, last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return std::make_unique<Listener>(std::move(acceptor));
  }
  return listen_error(address, last ? last.message() : "no suitable address");
}

base::Result<std::unique_ptr<Listener>> listen_unix(asio::io_context& io, std::string_view address) {
  const std::string path(address);
  ::unlink(path.c_str());  // a stale socket or any other file; failures show up at bind
  asio::local::stream_protocol::acceptor acceptor(io);
  error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) {
    // bind creates the socket file with permissions reduced by the umask; zero leaves them
    // unreduced, so other local users can connect. The umask belongs to the whole process, so it
    // is restored straight after bind.
    const mode_t old = ::umask(0);
    acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    ::umask(old);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen unix " + path + ": " + ec.message(), ec);
  return std::make_unique<Listener>(std::move(acceptor));
}

}  // namespace

std::string Listener::Addr() const {
  return std::visit(
      [](const auto& a) {
        // A closed acceptor has no local endpoint, which yields an empty string instead of an
        // exception.
        error_code ec;
        auto ep = a.local_endpoint(ec);
        return ec ? std::string() : async::format_endpoint(ep);
      },
      acceptor_);
}

base::Result<void> Listener::Close() {
  error_code ec;
  // Read before closing, so that a repeated Close() reports success. An accept in progress
  // completes with operation_aborted, which AcceptSocket() returns to its caller.
  const bool was_open = std::visit([](auto& a) { return a.is_open(); }, acceptor_);
  std::visit([&](auto& a) { a.close(ec); }, acceptor_);
  if (was_open && ec) return base::Error::from_code(ec);
  return {};
}

asio::any_io_executor Listener::get_executor() {
  return std::visit([](auto& a) -> asio::any_io_executor { return a.get_executor(); }, acceptor_);
}

asio::awaitable<std::pair<error_code, AcceptedSocket>> Listener::AcceptSocket() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  for (;;) {
    error_code ec;
    std::optional<AcceptedSocket> accepted;
    if (auto* t = std::get_if<TcpAcceptor>(&acceptor_)) {
      // Each connection gets its own strand (on a connection thread when there is a pool): everything it
      // does is serialised without locks.
      auto [e, s] = co_await t->async_accept(async::accept_executor(t->get_executor()), async::use_tuple);
      ec = e;
      accepted.emplace(std::move(s));
    } else {
      auto& u = std::get<UnixAcceptor>(acceptor_);
      auto [e, s] = co_await u.async_accept(async::accept_executor(u.get_executor()), async::use_tuple);
      ec = e;
      accepted.emplace(std::move(s));
    }
    // These errors concern one lost connection or a passing lack of resources, so the listener
    // stays usable. Any other error, including that of a closed acceptor, goes to the caller.
    const bool temporary = ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                           ec == boost::system::errc::too_many_files_open_in_system;
    if (!temporary) co_return std::pair{ec, std::move(*accepted)};
    // Waits grow 5, 10, 20 ms and so on up to 640 ms, then stay at 1 s, so a lack of descriptors
    // does not become a busy loop. Each call starts again from zero.
    pause = pause.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(pause * 2, 1s);
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(async::use_tuple);
  }
}

asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> Listener::Accept() {
  auto [ec, socket] = co_await AcceptSocket();
  if (ec) co_return base::Error::from_code(ec);
  // The explicit return type is needed because std::visit requires the same result type for both
  // socket kinds.
  co_return std::visit(
      [](auto& s) -> std::unique_ptr<async::Stream> {
        using S = std::decay_t<decltype(s)>;
        return std::make_unique<async::SocketStream<S>>(std::move(s));
      },
      socket);
}

// Any colon selects TCP, so a Unix socket path must not contain one.
base::Result<std::unique_ptr<Listener>> listen(asio::io_context& io, std::string_view address) {
  if (address.find(':') != std::string_view::npos) return listen_tcp(io, address);
  return listen_unix(io, address);
}

}  // namespace sshtunnel
