// Runtime limits read once from the environment: forward caps, SSH start rate, handshake admission.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sshtunnel {

struct RuntimeLimits {
  std::int64_t maxPortForwardings = 0;
  std::int64_t maxSSHHandshakesPerIP = 2;
  std::int64_t maxSSHHandshakesPerPrefix = 12;
  std::chrono::nanoseconds sshStartInterval = std::chrono::seconds(1);
  double sshStartRate = 1.0;  // events per second; infinity means unlimited
  std::int64_t sshStartBurst = 8;
  std::chrono::nanoseconds sshHandshakeQueueTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds sshBannerTimeout = std::chrono::seconds(2);
  std::chrono::nanoseconds sshHandshakeTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds sshNoActiveUseTimeout = std::chrono::minutes(2);
  std::int64_t sshHandshakeSlots = 96;
  std::int64_t sshHandshakeQueueSlots = 48;
  // Whole-handshake deadline, from the handshake slot to the authentication result; zero or less = none.
  // The identification line's own total bound is five SSH_BANNER_TIMEOUTs.
  std::chrono::nanoseconds sshLoginGraceTime = std::chrono::seconds(30);
  // Channel data one authenticated connection may have in flight or buffered (windows are granted within
  // it); zero or less = no limit.
  std::int64_t sshBufferBudget = 16 * 1024 * 1024;
  // The public HTTP and HTTPS listeners: the most silence while a request arrives, and while its answer
  // goes out (from the request's latest bytes on); zero or less = none.
  std::chrono::nanoseconds httpReadTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds httpWriteTimeout = std::chrono::seconds(120);
  // How long a released name (word, label, domain, alias, public port) stays kept for the identity that
  // held it; zero or less = not kept.
  std::chrono::nanoseconds nameReservationTime = std::chrono::minutes(10);
  // Public listeners: open connections per client address and in all (zero or less = no cap), and the
  // bytes all unfinished request headers may hold together.
  std::int64_t httpMaxConnsPerIP = 256;
  std::int64_t httpMaxConns = 0;  // set from the descriptor limit at start-up
  std::int64_t httpHeaderBudget = 32 * 1024 * 1024;
  std::int64_t httpBackendIdlePerTunnel = 10;
};

// The limits in force; set by configureRuntimeLimits during start-up.
const RuntimeLimits& runtimeLimits();

// Reads one environment variable as a base-10 signed integer; blank or unset gives the default, a bad
// value is logged ("Invalid integer setting") and gives the default.
std::int64_t parseInt64Setting(const std::string& name, std::int64_t def);
// The same for durations ("Invalid duration setting").
std::chrono::nanoseconds parseDurationSetting(const std::string& name, std::chrono::nanoseconds def);
// The same for values already in hand (a flag whose default is the variable); name is the variable's.
std::int64_t parseInt64Text(const std::string& name, std::string_view text, std::int64_t def);
std::chrono::nanoseconds parseDurationText(const std::string& name, std::string_view text, std::chrono::nanoseconds def);

// Events per second for "one event per interval"; an interval of zero or less is unlimited.
double intervalToRate(std::chrono::nanoseconds interval);

// Reads every runtime-limit variable, validates them and logs the summary (the program then sizes the
// handshake pools from them).
void configureRuntimeLimits();

}  // namespace sshtunnel
