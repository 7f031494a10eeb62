/*
 * Formats log lines for visitor requests and TCP connections and passes them to the owner's
 * session writer at a limited rate. Write lets a line through or counts it; the first counted line
 * arms a one-second timer, whose handler writes the total and lets the next counted line arm
 * another. The counters are shared under mu_, which is released before the session writer is
 * called. A RequestLog must be owned by a shared_ptr, as the timer's handler keeps it alive.
 */
#include "sshtunnel/session/request_log.h"

#include "base/strip_port.h"

#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <ctime>

namespace sshtunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxPathBytes = 120;

std::string timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string visitorIP(std::string_view visitor) {
  std::string ip = util::StripPort(visitor);
  return ip.empty() ? std::string(visitor) : ip;
}

// The path as the line shows it: no control characters (they could move the owner's cursor), every byte
// beyond ASCII percent-encoded (UTF-8 holds C1 controls too, which some terminals obey), at most
// kMaxPathBytes and never an escape cut in half.
std::string printablePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::min(path.size(), kMaxPathBytes));
  for (char ch : path) {
    // Plain char may be signed: byte 0xC3 would then be negative, and the test below would drop it
    // as a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    const std::size_t width = c >= 0x80 ? 3 : 1;
    // With 118 bytes in out, a byte beyond ASCII needs three more, 121 in all, so the loop ends at
    // 118.
    if (out.size() + width > kMaxPathBytes) break;
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Truncates: 3.9 ms gives "3ms" and 0.4 ms gives "0ms".
std::string millis(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

std::string seconds(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}

}  // namespace

void RequestLog::Write(const asio::any_io_executor& executor, std::string_view line) {
  bool write = false;
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= 1s) {
      windowStart_ = now;
      lines_ = 0;
    }
    if (lines_ < kLinesPerSecond) {
      // The slot is taken before the write, so threads writing together stay within the limit; a
      // line the session then refuses still uses its slot.
      ++lines_;
      write = true;
    } else {
      countDroppedLocked(arm);
    }
  }
  if (write) {
    auto writer = writer_.lock();
    // A session that is not read (or gone) refuses the line at once; it is counted instead.
    if (!writer || !writer->Write(line)) {
      std::lock_guard lock(mu_);
      countDroppedLocked(arm);
    }
  }
  if (arm) armSummary(executor);
}

// The caller holds mu_. Sets arm only when no summary is pending and leaves it alone otherwise, so
// Write can start the timer after unlocking and one timer at a time is enough.
void RequestLog::countDroppedLocked(bool& arm) {
  ++dropped_;
  if (!summaryArmed_) {
    summaryArmed_ = true;
    arm = true;
  }
}

void RequestLog::armSummary(const asio::any_io_executor& executor) {
  auto timer = std::make_shared<asio::steady_timer>(executor, 1s);
  // The handler holds the timer too: destroying it when armSummary returns would cancel the wait.
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->summarize(); });
}

void RequestLog::summarize() {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = dropped_;
    dropped_ = 0;
    summaryArmed_ = false;
  }
  if (dropped == 0) return;
  if (auto writer = writer_.lock()) (void)writer->Write(std::to_string(dropped) + " more requests\r\n");
}

std::string httpRequestLogLine(std::chrono::system_clock::time_point at, std::string_view visitor,
                               std::string_view method, std::string_view path, unsigned status,
                               std::chrono::nanoseconds duration, std::uint64_t bytes) {
  std::string line = timestamp(at);
  line += ' ';
  line += visitorIP(visitor);
  line += ' ';
  // The method gets the same filter and 120-byte cap as the path.
  line += printablePath(method);
  line += ' ';
  line += printablePath(path);
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += millis(duration);
  line += ' ';
  line += std::to_string(bytes);
  line += " bytes\r\n";
  return line;
}

std::string tcpConnectLogLine(std::chrono::system_clock::time_point at, std::string_view visitor, std::uint32_t port) {
  return timestamp(at) + " " + visitorIP(visitor) + " TCP connected to port " + std::to_string(port) + "\r\n";
}

std::string tcpCloseLogLine(std::chrono::system_clock::time_point at, std::string_view visitor,
                            std::chrono::nanoseconds duration, std::uint64_t fromVisitor, std::uint64_t toVisitor) {
  return timestamp(at) + " " + visitorIP(visitor) + " TCP closed after " + seconds(duration) + ", " +
         std::to_string(fromVisitor) + " bytes from the visitor, " + std::to_string(toVisitor) +
         " bytes to the visitor\r\n";
}

}  // namespace sshtunnel
