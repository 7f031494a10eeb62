#include "sshtunnel/admission/admission.h"

#include "async/task.h"
#include "sshtunnel/connection.h"

#include "async/socket_stream.h"
#include "async/timeout_conn.h"
#include "base/strip_port.h"
#include "log/logger.h"
#include "ssh/messages.h"
#include "ssh/wire.h"
#include "sshtunnel/admission/handshake_slots.h"
#include "sshtunnel/admission/penalty.h"
#include "sshtunnel/admission/rate_limit.h"
#include "sshtunnel/admission/version_preread.h"
#include "sshtunnel/config/runtime_limits.h"
#include "sshtunnel/config/settings.h"
#include "sshtunnel/config/standalone.h"
#include "sshtunnel/plugin/standalone_plugin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace sshtunnel {
namespace {

using util::TimeoutConn;

constexpr int kKeepAliveSeconds = 180;

void enableKeepAlive(async::Stream& stream) {
  auto* tcp = dynamic_cast<async::TcpStream*>(&stream);
  if (!tcp) return;
  boost::system::error_code ignored;
  auto& s = tcp->socket();
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Returns what a connection still holds of its handshake admission, exactly once, on every way out.
struct AdmissionHold {
  HandshakeAdmission& handshakes;
  std::string address;
  bool slot = false;
  bool perAddress = false;
  void release() {
    if (slot) {
      handshakes.slots().Release();
      slot = false;
    }
    if (perAddress) {
      handshakes.ReleaseAddress(address);
      perAddress = false;
    }
  }
  ~AdmissionHold() { release(); }
};

// Refuses the address for a while (unless it is exempt), logged once per penalty.
void penalise(PenaltyBox& penalties, const std::string& address, std::string_view reason) {
  const auto penalty = penalties.Offend(address);
  if (penalty.count() == 0) return;
  logging::warn("SSH client address penalised", {{"remoteIP", address}, {"reason", reason}, {"penalty", penalty}});
}

struct GaugeHold {
  std::atomic<std::int64_t>& gauge;
  explicit GaugeHold(std::atomic<std::int64_t>& g) : gauge(g) { ++gauge; }
  ~GaugeHold() { --gauge; }
};

// The way to an authenticated connection: pre-read, blocklist, handshake slot, handshake. Its locals end
// with it, so the frame that stays for the connection's life is only the one below. nullptr when the
// connection was turned away or failed (its stream is closed then).
asio::awaitable<std::unique_ptr<ssh::Connection>> admitAndHandshake(const std::string& address,
                                                                    std::unique_ptr<TimeoutConn> conn,
                                                                    const HostKeys& hostKeys, AdmissionHold& hold,
                                                                    const AdmissionState& state) {
  TimeoutConn* timeouts = conn.get();
  const auto& limits = runtimeLimits();

  // Each read of the identification line has its own timeout; the line as a whole gets five of them, so a
  // client trickling one byte per timeout cannot keep the connection (and a descriptor) for half an hour.
  if (limits.sshBannerTimeout.count() > 0) timeouts->SetDeadline(std::chrono::steady_clock::now() + 5 * limits.sshBannerTimeout);
  VersionPrefix prefix;
  {
    GaugeHold pre_banner(state.gauges.sshConnectionsPreBanner);
    prefix = co_await readSSHClientVersionPrefix(*conn);
  }
  if (prefix.err) {
    if (timeouts->DeadlinePassed()) penalise(state.penalties, address, "identification line deadline");
    conn->close();
    co_return nullptr;
  }
  timeouts->SetDeadline({});
  if (isBlockedClientVersion(prefix.line)) {
    if (shouldLogRejection("ssh-client-version-blocked", address)) {
      logging::warn("SSH connection rejected: blocked client version",
                    {{"remoteIP", address}, {"clientVersion", prefix.line}});
    }
    conn->close();
    co_return nullptr;
  }
  const bool admitted = co_await state.handshakes.Acquire(address);
  if (!admitted) {
    if (shouldLogRejection("ssh-too-many-handshakes", address)) {
      logging::warn("SSH connection rejected: too many handshakes",
                    {{"remoteIP", address}, {"queueTimeout", limits.sshHandshakeQueueTimeout}});
    }
    conn->close();
    co_return nullptr;
  }
  hold.slot = hold.perAddress = true;

  const ssh::ServerConfig config = standaloneSSHServerConfig(hostKeys);
  timeouts->SetTimeouts(limits.sshHandshakeTimeout, limits.sshHandshakeTimeout);
  // The slot is held from here to the authentication result: a client that keeps every read inside its
  // timeout (IGNOREs, re-keys, a trickled packet) still has to finish within the grace time.
  const bool grace = limits.sshLoginGraceTime.count() > 0;
  const auto graceEnd = std::chrono::steady_clock::now() + limits.sshLoginGraceTime;
  if (grace) timeouts->SetDeadline(graceEnd);
  auto replay = std::make_unique<sshClientVersionReplayConn>(std::move(conn), std::move(prefix.consumed));
  auto handshake = co_await ssh::handshake(std::move(replay), config);
  if (!handshake) {
    // The wrapper went with the SSH layer's stream; a handshake that failed at the deadline was cut by it.
    if (grace && std::chrono::steady_clock::now() >= graceEnd) penalise(state.penalties, address, "login grace time");
    co_return nullptr;  // the SSH layer closed the stream
  }
  timeouts->SetDeadline({});
  co_return std::move(*handshake);
}

asio::awaitable<void> connectionAdmission(std::string address, std::unique_ptr<TimeoutConn> conn, HostKeys hostKeys,
                                          const AdmissionState& state) {
  struct OpenCount {
    std::atomic<std::int64_t>& open;
    ~OpenCount() { --open; }
  } open_count{state.gauges.sshConnectionsOpen};
  AdmissionHold hold{state.handshakes, address};
  TimeoutConn* timeouts = conn.get();
  std::unique_ptr<ssh::Connection> sshConn = co_await admitAndHandshake(address, std::move(conn), hostKeys, hold, state);
  if (!sshConn) co_return;

  std::string fingerprint;
  if (auto it = sshConn->permissions().extensions.find(kExtFingerprint); it != sshConn->permissions().extensions.end()) {
    fingerprint = it->second;
  }
  std::vector<std::string> offeredKeyFingerprints;
  if (!fingerprint.empty()) offeredKeyFingerprints.push_back(fingerprint);

  GaugeHold established(state.gauges.sshConnectionsEstablished);
  timeouts->SetTimeouts(settings().ssh_idle_timeout, settings().ssh_idle_timeout);
  hold.release();

  auto decision = co_await standalonePluginCheckAuth(fingerprint, authenticatedFacts(*sshConn));
  if (auto* reason = std::get_if<std::string>(&decision)) {
    logging::warn("Standalone SSH connection rejected by plugin",
                  {{"remoteIP", address}, {"fingerprint", fingerprint}, {"reason", *reason}});
    sshConn->close();
    co_return;
  }
  auto session = std::get<standaloneAuthSession>(std::move(decision));
  // Closing goes through the connection's strand, whichever thread asks.
  ssh::Connection* raw = sshConn.get();
  auto executor = sshConn->get_executor();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto untrack = state.connections.track(session, [raw, executor, alive] {
    asio::post(executor, [raw, alive] {
      if (*alive) raw->close();
    });
  });
  co_await state.serve(std::move(sshConn), std::move(offeredKeyFingerprints), std::move(session));
  *alive = false;
  untrack();
}

}  // namespace

ssh::ServerConfig standaloneSSHServerConfig(const HostKeys& hostKeys) {
  ssh::ServerConfig config;
  config.host_keys = *hostKeys;
  config.max_auth_tries = 64;
  config.public_key_callback = [](const ssh::ConnMetadata& meta, const ssh::PublicKey& key) -> base::Result<ssh::Permissions> {
    const std::string fingerprint = key.fingerprint();
    if (!currentStandaloneConfig()) return base::Error("standalone authentication is not configured");
    auto plugin = currentStandalonePlugin();
    const bool pluginDecides = plugin && plugin->subscribes("auth.check");
    if (!pluginDecides && !standalonePluginOwnsAuth(plugin.get())) {
      const std::string& path = settings().authorized_keys;
      auto keys = currentAuthorizedKeys(path);
      if (!keys) {
        // Every login fails until the file is mended: the operator must hear which file and why.
        if (shouldLogRejection("authorized-keys-refused", "")) {
          logging::warn("Allowlist refused as a whole; every key login fails until it is mended",
                        {{"file", path}, {"error", keys.error()}});
        }
        return keys.error();
      }
      if (!(*keys)->count(fingerprint)) {
        const std::string remoteIP = util::StripPort(meta.remote_address);
        if (shouldLogRejection("ssh-key-not-authorized", remoteIP)) {
          logging::warn("SSH login refused: public key is not authorized",
                        {{"remoteIP", remoteIP}, {"fingerprint", fingerprint}, {"keyType", key.type()}});
        }
        return base::Error("public key is not authorized");
      }
    }
    std::string line = key.authorized_key();
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    ssh::Permissions permissions;
    permissions.extensions[kExtFingerprint] = fingerprint;
    permissions.extensions[kExtPublicKey] = line;
    return permissions;
  };
  return config;
}

standaloneAuthFacts authenticatedFacts(const ssh::Connection& conn) {
  standaloneAuthFacts facts{util::StripPort(conn.remote_address()), conn.user(), conn.client_version(), {}};
  if (auto it = conn.permissions().extensions.find(kExtPublicKey); it != conn.permissions().extensions.end()) {
    facts.publicKey = it->second;
  }
  return facts;
}

asio::awaitable<void> sshServe(async::StreamListener& listener, HostKeys hostKeys, const AdmissionState& state) {
  logging::println("SSH serving " + listener.Addr());
  const auto& limits = runtimeLimits();
  // Accept errors (running out of descriptors, say) are retried after a pause that doubles up to a second,
  // so a persistent failure does not spin a core; a success resets it.
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto accepted = co_await listener.Accept();
    if (!accepted) {
      if (async::StreamListener::closed(accepted.error())) co_return;
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(async::use_tuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    std::unique_ptr<async::Stream> stream = std::move(*accepted);
    const std::string address = util::StripPort(stream->remote_address());
    if (state.penalties.Refused(address)) {
      stream->close();
      continue;
    }
    if (!allowClientEvent(sshStartLimiters, address, limits.sshStartBurst, limits.sshStartRate)) {
      if (shouldLogRejection("ssh-start-rate-limited", address)) {
        logging::warn("SSH connection rejected: start rate limited", {{"remoteIP", address}});
      }
      stream->close();
      continue;
    }
    enableKeepAlive(*stream);
    auto executor = stream->get_executor();
    auto conn = std::make_unique<TimeoutConn>(std::move(stream), limits.sshBannerTimeout, limits.sshBannerTimeout);
    ++state.gauges.sshConnectionsOpen;
    async::spawn(executor, connectionAdmission(address, std::move(conn), hostKeys, state), "connectionAdmission");
  }
}

}  // namespace sshtunnel
