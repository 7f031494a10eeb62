#include "sshtunnel/admission/relay.h"

#include "async/io_pool.h"
#include "async/socket_stream.h"
#include "async/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace common::sshrelay {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
using unix_socket = asio::local::stream_protocol;

// The relay's own listener: raw Unix connections, each on a strand of its own (on a connection thread
// when there is a pool), since work for a connection arrives from other threads too and its reads, writes
// and closes must not run concurrently.
class UnixListener final : public async::StreamListener {
 public:
  UnixListener(unix_socket::acceptor acceptor, std::string path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

  asio::awaitable<base::Result<std::unique_ptr<async::Stream>>> Accept() override {
    unix_socket::socket peer(async::accept_executor(acceptor_.get_executor()));
    auto [ec] = co_await acceptor_.async_accept(peer, async::use_tuple);
    if (ec) co_return base::Error::from_code(ec);
    co_return std::unique_ptr<async::Stream>(std::make_unique<async::UnixStream>(std::move(peer)));
  }

  base::Result<void> Close() override {
    if (!acceptor_.is_open()) return {};
    error_code ec;
    acceptor_.close(ec);
    if (ec) return base::Error::wrap("close " + path_, base::Error::from_code(ec));
    return {};
  }

  std::string Addr() const override { return path_; }

 private:
  unix_socket::acceptor acceptor_;
  const std::string path_;
};

base::Error errnoError(const std::string& context, int err) {
  return base::Error::wrap(context, base::Error::from_errno(err));
}

// Creates `dir` and any missing parents with mode 0700; existing directories keep their modes.
base::Result<void> mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir " + dir, ENOTDIR);
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime; that is as good.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir " + dir, err);
  }
  return {};
}

// Whether a server answers on the socket file at `path` within a second. A full backlog makes connect
// wait, so the send time-out bounds it; a peer that stays busy that long is taken for dead.
bool answers(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

bool isV1TcpSource(const ProxyHeader& h) {
  return h.version == 1 && (h.transport == ProxyTransport::kTcp4 || h.transport == ProxyTransport::kTcp6) &&
         h.source.has_value() && h.destination.has_value() && h.source->port() != 0;
}

}  // namespace

asio::awaitable<async::IoResult> conn::read_some(asio::mutable_buffer buffer) {
  if (r.begin < r.end) {
    const std::size_t n = std::min(buffer.size(), r.end - r.begin);
    std::memcpy(buffer.data(), r.buf.data() + r.begin, n);
    r.begin += n;
    co_return async::IoResult{{}, n};
  }
  // Once the buffer is spent, reads go to the socket directly, without a copy through it.
  co_return co_await raw_->read_some(buffer);
}

asio::awaitable<base::Result<ProxyHeader>> conn::readHeader() {
  for (;;) {
    auto parsed = ParseProxyHeader(std::string_view(r.buf.data(), r.end));
    if (!parsed) co_return parsed.error();
    if (parsed->has_value()) {
      ProxyHeader header = std::move(**parsed);
      r.begin = std::min(header.length, r.end);
      co_return std::move(header);
    }
    // Unreachable with a buffer larger than any header the parser waits for; kept so a change of sizes
    // cannot turn into a read of zero bytes.
    if (r.end == r.buf.size()) co_return base::Error("PROXY header longer than the read buffer");
    auto [ec, n] = co_await raw_->read_some(asio::buffer(r.buf.data() + r.end, r.buf.size() - r.end));
    if (ec) co_return base::Error::wrap("read PROXY header", base::Error::from_code(ec));
    r.end += n;
  }
}

asio::awaitable<ingress::DecodeResult> decode(std::unique_ptr<async::Stream> raw) {
  auto c = std::make_unique<conn>(std::move(raw));
  // The deadline covers the header only: once it is read, the connection has none (the SSH layer sets
  // its own).
  asio::steady_timer deadline(co_await asio::this_coro::executor, kHeaderTimeout);
  auto outcome = co_await (c->readHeader() || deadline.async_wait(async::use_tuple));
  // A peer that sent no complete header in time has sent no header.
  if (outcome.index() == 1) co_return base::Error(kErrExpectedV1);
  auto& header = std::get<0>(outcome);
  if (!header) co_return header.error();
  if (!isV1TcpSource(*header)) co_return base::Error(kErrExpectedV1);
  c->source_ = *header->source;
  c->dest_ = *header->destination;
  c->sourceText_ = async::format_endpoint(c->source_);
  c->destText_ = async::format_endpoint(c->dest_);
  co_return std::unique_ptr<async::Stream>(std::move(c));
}

base::Result<std::unique_ptr<ingress::Listener>> Listen(asio::io_context& io, std::string_view pathView) {
  const std::string path(pathView);
  if (path.empty() || path.front() != '/') return base::Error(kErrRelativePath);

  const auto slash = path.find_last_of('/');
  if (slash > 0) {
    if (auto made = mkdirAll(path.substr(0, slash)); !made) return made.error();
  }

  // lstat: a symbolic link at the path is "not a socket", so we never remove what it points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Error(kErrNonSocket + path);
    // Two servers on one socket would split the proxy's connections between them.
    if (answers(path)) return base::Error(kErrInUse);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove " + path, errno);
  }

  const std::string context = "listen unix " + path;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Error::wrap(context, base::Error::from_code(asio::error::name_too_long));
  }
  unix_socket::acceptor acceptor(io);
  error_code ec;
  acceptor.open(unix_socket(), ec);
  if (!ec) acceptor.bind(unix_socket::endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::wrap(context, base::Error::from_code(ec));

  // Only the proxy's user may connect: whoever can reach this socket can claim any client address.
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    acceptor.close(ec);
    return errnoError("chmod " + path, err);
  }

  return ingress::Listener::New(io.get_executor(), std::make_unique<UnixListener>(std::move(acceptor), path),
                                kPendingLimit, 0, decode);
}

}  // namespace common::sshrelay
