/*
 * Answers DNS queries over UDP and TCP on one port with coroutines that run on the io_context.
 * Start() parses the address, binds both sockets and spawns the two loops; a query passes a size
 * limit and the per-source rate in allow() before answer() builds its reply. The published values
 * and the rate buckets share one mutex, while the TCP connection count has none and stays on the
 * responder's thread. Each loop holds a shared_ptr to the responder, which therefore lives until
 * Close() ends the loops.
 */
#include "sshtunnel/acme/dns_responder.h"

#include "async/task.h"
#include "log/logger.h"
#include "sshtunnel/acme/dns_message.h"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace sshtunnel::acme {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An allowed query takes one token and tokens come back at this rate, so 20 queries a second is
// what a source can sustain; an empty bucket is full again after 40 / 20 = 2 seconds.
constexpr double kQueriesPerSecond = 20;
constexpr double kQueryBurst = 40;
constexpr std::size_t kMaxTrackedSources = 4096;
constexpr int kQueriesPerTcpConn = 8;
constexpr auto kTcpConnDeadline = 10s;

}  // namespace

base::Result<udp::endpoint> ParseDnsListenAddr(std::string_view text) {
  // Split at the last colon, so "[::1]:53" gives the host "[::1]" and the port "53", and ":53"
  // gives an empty host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Error("missing port in address " + std::string(text));
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing characters ("53x") and an empty port fails in from_chars. Port
  // 0 passes and lets the system choose.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return base::Error("bad port in address " + std::string(text));
  }
  asio::ip::address address = asio::ip::address_v4::any();
  if (!host.empty()) {
    boost::system::error_code aec;
    address = asio::ip::make_address(host, aec);
    if (aec) return base::Error("address " + std::string(text) + ": the host must be an IP address");
  }
  return udp::endpoint(address, static_cast<unsigned short>(value));
}

DnsResponder::DnsResponder(asio::io_context& io, std::string zone)
    : zone_(std::move(zone)), udp_(io), tcp_(io) {}

base::Result<std::shared_ptr<DnsResponder>> DnsResponder::Start(asio::io_context& io, std::string_view address,
                                                                std::string zone) {
  auto ep = ParseDnsListenAddr(address);
  if (!ep) return base::Error::wrap("DNS responder", ep.error());
  auto self = std::make_shared<DnsResponder>(io, std::move(zone));
  boost::system::error_code ec;
  self->udp_.open(ep->protocol(), ec);
  // Each step runs only while `ec` is clear, so the first failure is the one reported.
  if (!ec) self->udp_.bind(*ep, ec);
  if (ec) return base::Error("DNS responder: listen udp " + std::string(address) + ": " + ec.message(), ec);
  // TCP on the same port as UDP, also when the port was chosen by the system.
  const tcp::endpoint tep(ep->address(), self->udp_.local_endpoint().port());
  self->tcp_.open(tep.protocol(), ec);
  // Set before bind, where it takes effect: a restart can then take the port while old connections
  // still linger in TIME_WAIT.
  if (!ec) self->tcp_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) self->tcp_.bind(tep, ec);
  if (!ec) self->tcp_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("DNS responder: listen tcp " + std::string(address) + ": " + ec.message(), ec);
  async::spawn(io, [self]() { return self->udpLoop(); }, "dnsUdpLoop");
  async::spawn(io, [self]() { return self->tcpLoop(); }, "dnsTcpLoop");
  return self;
}

bool DnsResponder::Add(const std::string& value) {
  std::lock_guard lock(mu_);
  // Checked before the size limit, so a value already published succeeds even when the list is
  // full. Additions are not counted: one Remove() takes the value out however often it was added.
  if (std::find(values_.begin(), values_.end(), value) != values_.end()) return true;
  if (values_.size() >= kMaxDnsAnswers) return false;
  values_.push_back(value);
  return true;
}

void DnsResponder::Remove(const std::string& value) {
  std::lock_guard lock(mu_);
  values_.erase(std::remove(values_.begin(), values_.end(), value), values_.end());
}

std::vector<std::string> DnsResponder::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

std::string DnsResponder::Addr() const {
  boost::system::error_code ec;
  const auto ep = udp_.local_endpoint(ec);
  if (ec) return {};
  const auto host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Closing makes the pending receive and accept complete with operation_aborted, on which both
// loops return. Connections already accepted run on to their own end or deadline.
void DnsResponder::Close() {
  boost::system::error_code ec;
  udp_.close(ec);
  tcp_.close(ec);
}

std::optional<std::string> DnsResponder::answer(std::string_view query, std::size_t limit) const {
  // Held while the reply is built, because AnswerDnsQuery reads values_ in place through a span
  // that an Add() from another thread could reallocate.
  std::lock_guard lock(mu_);
  return AnswerDnsQuery(query, zone_, values_, limit);
}

bool DnsResponder::allow(const asio::ip::address& source) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Only a source not yet in the table can trigger the clearing; known ones keep their buckets
  // until then.
  if (buckets_.size() >= kMaxTrackedSources && !buckets_.contains(source)) buckets_.clear();
  auto [it, fresh] = buckets_.try_emplace(source, Bucket{kQueryBurst, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    // A source with 5 tokens seen again after 0.5 s has 5 + 0.5 * 20 = 15; after 3 s it would have
    // 65 and is held to 40.
    b.tokens = std::min(kQueryBurst, b.tokens + elapsed * kQueriesPerSecond);
    b.at = now;
  }
  // A refused query costs nothing and the fraction earned so far stays in the bucket, so a source
  // that asks too fast still gets its steady rate.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

asio::awaitable<void> DnsResponder::udpLoop() {
  auto self = shared_from_this();
  // One byte more than a query may have, so that a longer datagram shows as such instead of cut short.
  std::array<char, kMaxDnsQuery + 1> buffer;
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buffer), from, async::use_tuple);
    // The is_open() test also ends the loop when Close() came after a datagram had already been
    // received.
    if (ec == asio::error::operation_aborted || !udp_.is_open()) co_return;
    // The order matters: a failed or oversized receive is skipped before allow() can charge the
    // source for it.
    if (ec || n > kMaxDnsQuery || !allow(from.address())) continue;
    const auto reply = answer(std::string_view(buffer.data(), n), kDnsUdpLimit);
    if (!reply) continue;
    auto [sec, sent] = co_await udp_.async_send_to(asio::buffer(*reply), from, async::use_tuple);
    (void)sec;
    (void)sent;
  }
}

asio::awaitable<void> DnsResponder::tcpLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await tcp_.async_accept(async::use_tuple);
    if (ec == asio::error::operation_aborted || !tcp_.is_open()) co_return;
    if (ec) continue;
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    // allow() comes last, so a connection turned away for the count costs its source no token. The
    // token taken here pays for the connection's first query.
    if (pec || tcpConns_ >= kMaxDnsTcpConns || !allow(peer.address())) continue;  // closed as it goes
    // Counted before the coroutine is spawned, so the next accept already sees it; tcpConn() takes
    // it back at its end.
    ++tcpConns_;
    async::spawn(tcp_.get_executor(), tcpConn(std::move(socket)), "dnsTcpConn");
  }
}

asio::awaitable<void> DnsResponder::tcpConn(tcp::socket socket) {
  auto self = shared_from_this();
  // One deadline for the whole connection: a client that dribbles bytes is cut at the same moment.
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kTcpConnDeadline);
  // Closing the socket makes the read or write in progress fail, which breaks the loop below.
  deadline.async_wait([&socket](const boost::system::error_code& ec) {
    if (!ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  std::array<char, kMaxDnsQuery> buffer;
  for (int i = 0; i < kQueriesPerTcpConn; ++i) {
    std::array<unsigned char, 2> len{};
    auto [lec, ln] = co_await asio::async_read(socket, asio::buffer(len), async::use_tuple);
    if (lec) break;
    // DNS over TCP puts a two-byte length, high byte first, before each message: 0x01 0x2C is 256
    // + 44 = 300 bytes.
    const std::size_t size = (std::size_t{len[0]} << 8) | len[1];
    if (size > kMaxDnsQuery) break;
    auto [qec, qn] = co_await asio::async_read(socket, asio::buffer(buffer.data(), size), async::use_tuple);
    if (qec) break;
    // The first query was already charged by tcpLoop() when it accepted the connection.
    if (i > 0 && !allow(socket.remote_endpoint(qec).address())) break;
    // 65535 is the largest length the two-byte prefix can carry.
    const auto reply = answer(std::string_view(buffer.data(), size), 65535);
    if (!reply) break;
    std::string framed;
    framed.push_back(static_cast<char>(reply->size() >> 8));
    framed.push_back(static_cast<char>(reply->size() & 0xFF));
    framed += *reply;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(framed), async::use_tuple);
    if (wec) break;
  }
  // The loop is left by break and not by co_return, so that control comes here and the
  // connection's place is given back.
  --tcpConns_;
  deadline.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  // The timer's handler refers to the socket: let it run (cancelled) before the frame goes.
  co_await asio::post(socket.get_executor(), async::use_tuple);
}

}  // namespace sshtunnel::acme
