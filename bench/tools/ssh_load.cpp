// SSH load generator on libssh's client API, shared by the handshake and admission-flood benchmarks.
//
// Workers each repeat connect -> key exchange -> public-key authentication -> disconnect until the time is
// up; optional silent connections connect from their own source addresses and send nothing, reconnecting
// when the server drops them. The same program drives every server under test, so the client side costs
// the same for each. Prints one `key=value` summary line on stdout; a few sample error messages go to stderr.
// Latency is from the start of the TCP connect to the answer to the authentication request.
//
// Built by the benchmark scripts: g++ -O2 -std=c++20 ssh_load.cpp -lssh -pthread
#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user = "bench";
  std::string key;        // the client's private key
  std::string host_key;   // the server's public key file: the handshake fails on any other key
  int workers = 8;
  double seconds = 10;
  std::vector<std::string> bind;  // workers' source addresses, round-robin; empty: the kernel picks
  int pace_ms = 0;                // minimum time between one worker's attempt starts
  long timeout_s = 10;
  bool expect_denied = false;     // the key is not allowed: a refused authentication completes an attempt
  std::string kex = "curve25519-sha256";
  std::string cipher = "chacha20-poly1305@openssh.com";
  std::string host_key_algo = "ssh-ed25519";
  std::vector<std::string> silent;  // source addresses of connections that never send a byte
  int silent_per_addr = 32;
  int silent_retry_ms = 100;
  std::string label = "load";
  std::string latency_out;  // appends each completed attempt's latency in ms, one a line
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "ssh_load: %s\n"
               "usage: ssh_load -port P -key FILE -host_key FILE.pub [-host 127.0.0.1] [-user U] [-workers 8]\n"
               "  [-seconds 10] [-bind A,B,..] [-pace_ms 0] [-timeout_s 10] [-expect_denied] [-kex K] [-cipher C]\n"
               "  [-silent A,B,..] [-silent_per_addr 32] [-silent_retry_ms 100] [-label NAME] [-latency_out FILE]\n",
               why);
  std::exit(2);
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-expect_denied") {
      o.expect_denied = true;
      continue;
    }
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "-host") o.host = v;
    else if (a == "-port") o.port = std::atoi(v.c_str());
    else if (a == "-user") o.user = v;
    else if (a == "-key") o.key = v;
    else if (a == "-host_key") o.host_key = v;
    else if (a == "-workers") o.workers = std::atoi(v.c_str());
    else if (a == "-seconds") o.seconds = std::atof(v.c_str());
    else if (a == "-bind") o.bind = split_list(v);
    else if (a == "-pace_ms") o.pace_ms = std::atoi(v.c_str());
    else if (a == "-timeout_s") o.timeout_s = std::atol(v.c_str());
    else if (a == "-kex") o.kex = v;
    else if (a == "-cipher") o.cipher = v;
    else if (a == "-silent") o.silent = split_list(v);
    else if (a == "-silent_per_addr") o.silent_per_addr = std::atoi(v.c_str());
    else if (a == "-silent_retry_ms") o.silent_retry_ms = std::atoi(v.c_str());
    else if (a == "-label") o.label = v;
    else if (a == "-latency_out") o.latency_out = v;
    else usage(("unknown flag " + a).c_str());
  }
  if (o.port <= 0 || o.key.empty() || o.host_key.empty()) usage("-port, -key and -host_key are required");
  if (o.workers < 0 || o.seconds <= 0) usage("bad -workers or -seconds");
  return o;
}

enum class Outcome { kOk, kDenied, kConnectFailed, kHostKeyMismatch, kAuthError };

struct WorkerStats {
  std::vector<double> latency_ms;  // connect start to authentication answer, completed attempts only
  long attempts = 0, ok = 0, denied = 0, connect_failed = 0, host_key_mismatch = 0, auth_error = 0;
};

// A handful of distinct error texts, to tell a refused connection from a protocol failure.
std::mutex g_errors_mu;
std::set<std::string> g_errors;
void note_error(const std::string& where, const char* text) {
  std::lock_guard lock(g_errors_mu);
  if (g_errors.size() < 6) g_errors.insert(where + ": " + (text ? text : "?"));
}

Outcome one_login(const Options& o, const std::string& bind, ssh_key user_key, ssh_key expected_host_key) {
  ssh_session s = ssh_new();
  if (!s) std::abort();
  const int port = o.port;
  const int verbosity = SSH_LOG_NOLOG;
  const int nodelay = 1;
  const int no = 0;
  const long timeout = o.timeout_s;
  ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // The user's ~/.ssh/config must not change what is measured.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, o.kex.c_str());
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, o.host_key_algo.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, o.cipher.c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, o.cipher.c_str());
  if (!bind.empty()) ssh_options_set(s, SSH_OPTIONS_BINDADDR, bind.c_str());

  Outcome out;
  if (ssh_connect(s) != SSH_OK) {
    note_error("connect", ssh_get_error(s));
    out = Outcome::kConnectFailed;
  } else {
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(s, &server_key) != SSH_OK ||
        ssh_key_cmp(server_key, expected_host_key, SSH_KEY_CMP_PUBLIC) != 0) {
      out = Outcome::kHostKeyMismatch;
    } else {
      int rc = ssh_userauth_publickey(s, nullptr, user_key);
      if (rc == SSH_AUTH_SUCCESS) {
        out = Outcome::kOk;
      } else if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        out = Outcome::kDenied;
      } else {
        note_error("auth", ssh_get_error(s));
        out = Outcome::kAuthError;
      }
    }
    ssh_key_free(server_key);
    ssh_disconnect(s);
  }
  ssh_free(s);
  return out;
}

void run_worker(const Options& o, const std::string& bind, ssh_key user_key, ssh_key host_key, Clock::time_point end,
                WorkerStats& st) {
  Clock::time_point next = Clock::now();
  while (Clock::now() < end) {
    if (o.pace_ms > 0) {
      std::this_thread::sleep_until(next);
      if (Clock::now() >= end) break;
      next = std::max(Clock::now(), next + std::chrono::milliseconds(o.pace_ms));
    }
    auto t0 = Clock::now();
    Outcome r = one_login(o, bind, user_key, host_key);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++st.attempts;
    switch (r) {
      case Outcome::kOk: ++st.ok; break;
      case Outcome::kDenied: ++st.denied; break;
      case Outcome::kConnectFailed: ++st.connect_failed; break;
      case Outcome::kHostKeyMismatch: ++st.host_key_mismatch; break;
      case Outcome::kAuthError: ++st.auth_error; break;
    }
    const bool completed = r == Outcome::kOk || (o.expect_denied && r == Outcome::kDenied);
    if (completed) st.latency_ms.push_back(ms);
    // A refused connection returns at once; without a pause an unpaced worker would spin on refusals.
    if (!completed && o.pace_ms == 0) std::this_thread::sleep_for(10ms);
  }
}

struct SilentStats {
  std::atomic<long> connects{0};        // connections the server accepted
  std::atomic<long> connect_failed{0};  // refused or timed out before being accepted
  std::atomic<long> dropped{0};         // accepted connections the server closed
  std::atomic<long> open{0};
  std::atomic<long> open_peak{0};
};

// Keeps silent_per_addr connections from one source address open, each sending nothing; a connection the
// server closes is replaced after silent_retry_ms.
void run_silent(const Options& o, const std::string& source, Clock::time_point end, SilentStats& st) {
  enum class State { kIdle, kConnecting, kOpen };
  struct Slot {
    int fd = -1;
    State state = State::kIdle;
    Clock::time_point retry_at{};
  };
  std::vector<Slot> slots(static_cast<std::size_t>(o.silent_per_addr));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &dst.sin_addr);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1) {
    std::fprintf(stderr, "ssh_load: bad silent source %s\n", source.c_str());
    std::exit(2);
  }
  auto bump_open = [&st] {
    long now = ++st.open;
    long peak = st.open_peak.load();
    while (now > peak && !st.open_peak.compare_exchange_weak(peak, now)) {
    }
  };
  auto close_slot = [&](Slot& sl, bool was_open) {
    ::close(sl.fd);
    sl.fd = -1;
    if (was_open) --st.open;
    sl.state = State::kIdle;
    sl.retry_at = Clock::now() + std::chrono::milliseconds(o.silent_retry_ms);
  };
  std::vector<pollfd> pfds;
  std::vector<Slot*> owners;
  char sink[4096];
  while (Clock::now() < end) {
    const auto now = Clock::now();
    for (auto& sl : slots) {
      if (sl.state != State::kIdle || now < sl.retry_at) continue;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        sl.retry_at = now + std::chrono::milliseconds(o.silent_retry_ms);
        continue;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        std::fprintf(stderr, "ssh_load: bind %s: %s\n", source.c_str(), std::strerror(errno));
        std::exit(1);
      }
      sl.fd = fd;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        sl.state = State::kOpen;
        ++st.connects;
        bump_open();
      } else if (errno == EINPROGRESS) {
        sl.state = State::kConnecting;
      } else {
        ++st.connect_failed;
        close_slot(sl, false);
      }
    }
    pfds.clear();
    owners.clear();
    for (auto& sl : slots) {
      if (sl.state == State::kIdle) continue;
      pfds.push_back({sl.fd, static_cast<short>(sl.state == State::kConnecting ? POLLOUT : POLLIN), 0});
      owners.push_back(&sl);
    }
    ::poll(pfds.data(), pfds.size(), 20);
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      Slot& sl = *owners[i];
      if (pfds[i].revents == 0) continue;
      if (sl.state == State::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sl.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ++st.connect_failed;
          close_slot(sl, false);
        } else {
          sl.state = State::kOpen;
          ++st.connects;
          bump_open();
        }
        continue;
      }
      // The server's identification line is read and ignored; end of stream or an error is a drop.
      ssize_t n = ::read(sl.fd, sink, sizeof sink);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ++st.dropped;
        close_slot(sl, true);
      }
    }
  }
  for (auto& sl : slots) {
    if (sl.fd >= 0) ::close(sl.fd);
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (ssh_init() != SSH_OK) {
    std::fprintf(stderr, "ssh_load: ssh_init failed\n");
    return 1;
  }
  ssh_key user_key = nullptr, host_key = nullptr;
  if (ssh_pki_import_privkey_file(o.key.c_str(), nullptr, nullptr, nullptr, &user_key) != SSH_OK) {
    std::fprintf(stderr, "ssh_load: cannot read private key %s\n", o.key.c_str());
    return 1;
  }
  if (ssh_pki_import_pubkey_file(o.host_key.c_str(), &host_key) != SSH_OK) {
    std::fprintf(stderr, "ssh_load: cannot read host public key %s\n", o.host_key.c_str());
    return 1;
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<WorkerStats> stats(static_cast<std::size_t>(o.workers));
  SilentStats silent;
  std::vector<std::thread> threads;
  for (const auto& source : o.silent) threads.emplace_back([&, source] { run_silent(o, source, end, silent); });
  for (int i = 0; i < o.workers; ++i) {
    std::string bind = o.bind.empty() ? std::string() : o.bind[static_cast<std::size_t>(i) % o.bind.size()];
    threads.emplace_back([&, i, bind] { run_worker(o, bind, user_key, host_key, end, stats[static_cast<std::size_t>(i)]); });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  WorkerStats all;
  for (auto& st : stats) {
    all.latency_ms.insert(all.latency_ms.end(), st.latency_ms.begin(), st.latency_ms.end());
    all.attempts += st.attempts;
    all.ok += st.ok;
    all.denied += st.denied;
    all.connect_failed += st.connect_failed;
    all.host_key_mismatch += st.host_key_mismatch;
    all.auth_error += st.auth_error;
  }
  std::sort(all.latency_ms.begin(), all.latency_ms.end());
  if (!o.latency_out.empty()) {
    if (FILE* f = std::fopen(o.latency_out.c_str(), "a")) {
      for (double ms : all.latency_ms) std::fprintf(f, "%.3f\n", ms);
      std::fclose(f);
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double client_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  const auto completed = static_cast<double>(all.latency_ms.size());

  std::printf(
      "label=%s workers=%d elapsed_s=%.2f attempts=%ld ok=%ld denied=%ld connect_failed=%ld host_key_mismatch=%ld "
      "auth_error=%ld completed=%.0f rate=%.1f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f client_cpu_s=%.2f",
      o.label.c_str(), o.workers, elapsed, all.attempts, all.ok, all.denied, all.connect_failed, all.host_key_mismatch,
      all.auth_error, completed, completed / elapsed, percentile(all.latency_ms, 50), percentile(all.latency_ms, 90),
      percentile(all.latency_ms, 99), all.latency_ms.empty() ? 0.0 : all.latency_ms.back(), client_cpu);
  if (!o.silent.empty()) {
    std::printf(" silent_connects=%ld silent_connect_failed=%ld silent_dropped=%ld silent_open_peak=%ld",
                silent.connects.load(), silent.connect_failed.load(), silent.dropped.load(), silent.open_peak.load());
  }
  std::printf("\n");
  for (const auto& e : g_errors) std::fprintf(stderr, "ssh_load[%s] sample error: %s\n", o.label.c_str(), e.c_str());

  ssh_key_free(user_key);
  ssh_key_free(host_key);
  ssh_finalize();
  return 0;
}
