// The built-in dns-01 responder: an authoritative DNS server for the one name "_acme-challenge.DOMAIN", over
// UDP and TCP on one address, answering TXT queries with the challenge values pending at that moment. It is
// never recursive and refuses every other name. Bounded: queries larger than kMaxDnsQuery are dropped, at
// most kMaxDnsAnswers values are published, at most kMaxDnsTcpConns TCP connections are served at once (each
// for a few queries under one deadline), and each source address gets a small query rate.
//
// Runs on the io_context given to Start (one thread); the values may be changed from any thread.
#pragma once

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::acme {

inline constexpr std::size_t kMaxDnsQuery = 512;
inline constexpr std::size_t kMaxDnsAnswers = 8;
inline constexpr int kMaxDnsTcpConns = 32;

// "HOST:PORT" with a literal address (an IPv6 one in brackets); an empty host means every IPv4 address.
base::Result<boost::asio::ip::udp::endpoint> ParseDnsListenAddr(std::string_view text);

class DnsResponder : public std::enable_shared_from_this<DnsResponder> {
 public:
  // Binds UDP and TCP on `address` and starts serving `zone` (lower case, no final dot).
  static base::Result<std::shared_ptr<DnsResponder>> Start(boost::asio::io_context& io, std::string_view address,
                                                           std::string zone);
  DnsResponder(boost::asio::io_context& io, std::string zone);

  // The values answered from now on; a value already there is not added twice. Returns false when
  // kMaxDnsAnswers are already published.
  bool Add(const std::string& value);
  void Remove(const std::string& value);
  std::vector<std::string> Values() const;

  const std::string& Zone() const { return zone_; }
  std::string Addr() const;
  void Close();

 private:
  boost::asio::awaitable<void> udpLoop();
  boost::asio::awaitable<void> tcpLoop();
  boost::asio::awaitable<void> tcpConn(boost::asio::ip::tcp::socket socket);
  std::optional<std::string> answer(std::string_view query, std::size_t limit) const;
  bool allow(const boost::asio::ip::address& source);

  const std::string zone_;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::tcp::acceptor tcp_;
  int tcpConns_ = 0;  // touched on the responder's thread only

  mutable std::mutex mu_;
  std::vector<std::string> values_;
  // Per-source token buckets; cleared whole when full, which only ever gives sources more room.
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<boost::asio::ip::address, Bucket> buckets_;
};

}  // namespace sshtunnel::acme
