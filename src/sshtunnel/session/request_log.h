// The request log a tunnel owner asks for with "--log-requests": a line per visitor request (or public TCP
// connection) written to the owner's SSH session. Visitors never wait for it: at most kLinesPerSecond lines
// a second go out, and what is beyond that, or what a slow or absent session could not take, is counted in
// one "N more requests" line a second.
#pragma once

#include "sshtunnel/session/session_writer.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace sshtunnel {

class RequestLog : public std::enable_shared_from_this<RequestLog> {
 public:
  static constexpr int kLinesPerSecond = 20;

  explicit RequestLog(std::weak_ptr<SessionWriter> writer) : writer_(std::move(writer)) {}

  // Writes the line (which ends with "\r\n") or counts it. `executor` runs the summary's timer. Any thread.
  void Write(const boost::asio::any_io_executor& executor, std::string_view line);

 private:
  void countDroppedLocked(bool& arm);
  void armSummary(const boost::asio::any_io_executor& executor);
  void summarize();

  const std::weak_ptr<SessionWriter> writer_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point windowStart_{};
  int lines_ = 0;                // written in the current window
  std::uint64_t dropped_ = 0;    // not written since the last summary
  bool summaryArmed_ = false;
};

// "2026-12-18T04:31:07Z 203.0.113.7 GET /path 200 3ms 1234 bytes\r\n". The path loses its control
// characters, has its bytes beyond ASCII percent-encoded and is cut to 120 bytes; the visitor is the address
// without its port.
std::string httpRequestLogLine(std::chrono::system_clock::time_point at, std::string_view visitor,
                               std::string_view method, std::string_view path, unsigned status,
                               std::chrono::nanoseconds duration, std::uint64_t bytes);
// "... 203.0.113.7 TCP connected to port 2222\r\n"
std::string tcpConnectLogLine(std::chrono::system_clock::time_point at, std::string_view visitor, std::uint32_t port);
// "... 203.0.113.7 TCP closed after 2.1s, 120 bytes from the visitor, 4096 bytes to the visitor\r\n"
std::string tcpCloseLogLine(std::chrono::system_clock::time_point at, std::string_view visitor,
                            std::chrono::nanoseconds duration, std::uint64_t fromVisitor, std::uint64_t toVisitor);

}  // namespace sshtunnel
