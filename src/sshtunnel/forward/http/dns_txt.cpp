#include "sshtunnel/forward/http/dns_txt.h"

#include "async/completion.h"
#include "async/task.h"
#include "base/condition.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace sshtunnel::util {

namespace asio = boost::asio;
using Records = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kProofRecordPrefix = "authkeyfp=";
constexpr const char* kTestServerEnv = "SSHTUNNEL_TEST_DNS_SERVER";

// Per attempt and server; our own deadline bounds the whole query whatever c-ares would retry.
constexpr int kAttemptTimeoutMs = 2000;
constexpr int kAttempts = 2;

base::Error lookupError(const std::string& name, std::string_view reason) {
  return base::Error("lookup " + name + ": " + std::string(reason));
}

base::Error notFound(const std::string& name) {
  return base::error(base::Condition::not_found, "lookup " + name + ": no such host");
}

// One TXT query handed to the resolver thread. The thread writes `result` and then fires `done`; the
// asking coroutine reads `result` only after `done` woke it.
struct Query {
  std::string name;
  std::string servers;  // replaces the system's name servers when not empty
  Clock::time_point deadline;
  base::Result<Records> result;
  async::Completion done;
};

base::Result<Records> parseAnswer(const std::string& name, int status, const unsigned char* abuf, int alen) {
  // A name without TXT records is reported like a missing name, so callers need to recognise only one
  // "not found" text.
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return notFound(name);
  if (status == ARES_ETIMEOUT) return lookupError(name, "i/o timeout");
  if (status != ARES_SUCCESS) return lookupError(name, ares_strerror(status));
  ares_txt_ext* txt = nullptr;
  const int rc = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (rc == ARES_ENODATA) return notFound(name);
  if (rc != ARES_SUCCESS) return lookupError(name, ares_strerror(rc));
  // A record may hold several character-strings (each at most 255 bytes); the record's text is their
  // concatenation, which is how long fingerprints or other values are published.
  Records records;
  for (const ares_txt_ext* p = txt; p != nullptr; p = p->next) {
    if (p->record_start || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(p->txt), p->length);
  }
  ares_free_data(txt);
  return records;
}

// The resolver thread. It owns every c-ares channel; other threads only queue queries and wake it.
class Resolver {
 public:
  // Lives as long as the process: the process ends without draining (signals exit at once), and a
  // destructor joining the thread then could only delay that exit.
  static Resolver& get() {
    static Resolver* resolver = new Resolver();
    return *resolver;
  }

  void submit(std::shared_ptr<Query> query) {
    if (wake_fd_ < 0) {
      query->result = lookupError(query->name, "resolver unavailable");
      query->done.fire();
      return;
    }
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(query));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);  // EAGAIN: a wake-up is pending anyway
  }

 private:
  struct Active {
    std::shared_ptr<Query> query;
    ares_channel channel = nullptr;
    bool finished = false;  // result set (answer, error or deadline); later callbacks are ignored
  };

  Resolver() {
    ares_library_init(ARES_LIB_INIT_ALL);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ >= 0) std::thread([this] { run(); }).detach();
  }

  static void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* active = static_cast<Active*>(arg);
    // ARES_EDESTRUCTION after a deadline, or anything after the answer: the result is already set.
    if (active->finished) return;
    active->finished = true;
    active->query->result = parseAnswer(active->query->name, status, abuf, alen);
  }

  void start(std::shared_ptr<Query> query) {
    auto active = std::make_unique<Active>();
    active->query = std::move(query);
    ares_options options{};
    options.timeout = kAttemptTimeoutMs;
    options.tries = kAttempts;
    int rc = ares_init_options(&active->channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc == ARES_SUCCESS && !active->query->servers.empty()) {
      rc = ares_set_servers_ports_csv(active->channel, active->query->servers.c_str());
    }
    if (rc != ARES_SUCCESS) {
      if (active->channel != nullptr) ares_destroy(active->channel);
      active->query->result = lookupError(active->query->name, ares_strerror(rc));
      active->query->done.fire();
      return;
    }
    // ares_query, not ares_search: the name is taken as absolute, no search domains appended. It may
    // answer at once (a malformed name); the loop then finishes the query on its next turn.
    ares_query(active->channel, active->query->name.c_str(), ns_c_in, ns_t_txt, &Resolver::onAnswer,
               active.get());
    active_.push_back(std::move(active));
  }

  // Milliseconds until the next c-ares retry of `a` or its deadline, whichever comes first.
  static int waitMs(const Active& a, Clock::time_point now) {
    const auto left = std::max(Clock::duration::zero(), a.query->deadline - now);
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval max{static_cast<time_t>(left_us / 1000000), static_cast<suseconds_t>(left_us % 1000000)};
    timeval buf{};
    const timeval* tv = ares_timeout(a.channel, &max, &buf);
    return static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Active*> owners;  // owners[i] owns fds[i]; null for the wake-up descriptor
    for (;;) {
      std::vector<std::shared_ptr<Query>> fresh;
      {
        std::lock_guard lock(mu_);
        fresh.swap(incoming_);
      }
      for (auto& q : fresh) start(std::move(q));

      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      owners.assign(1, nullptr);
      int timeout = -1;
      const auto now = Clock::now();
      for (const auto& a : active_) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(a->channel, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short events = 0;
          if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
          if (events == 0) continue;
          fds.push_back(pollfd{socks[i], events, 0});
          owners.push_back(a.get());
        }
        const int ms = a->finished ? 0 : waitMs(*a, now);
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }

      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        // Not expected with valid descriptors; treat as a timeout turn so deadlines still end queries.
        for (auto& p : fds) p.revents = 0;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        const short ev = fds[i].revents;
        if (ev == 0) continue;
        const ares_socket_t fd = fds[i].fd;
        // Errors and hang-ups are passed as readable so that c-ares sees them on its next read.
        ares_process_fd(owners[i]->channel, (ev & (POLLIN | POLLERR | POLLHUP)) ? fd : ARES_SOCKET_BAD,
                        (ev & POLLOUT) ? fd : ARES_SOCKET_BAD);
      }

      const auto after = Clock::now();
      for (auto it = active_.begin(); it != active_.end();) {
        Active& a = **it;
        if (!a.finished) ares_process_fd(a.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // retries, c-ares timeouts
        if (!a.finished && after >= a.query->deadline) {
          a.finished = true;
          a.query->result = lookupError(a.query->name, "i/o timeout");
        }
        if (!a.finished) {
          ++it;
          continue;
        }
        ares_destroy(a.channel);  // cancels what is still in flight; onAnswer ignores it
        a.query->done.fire();
        it = active_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<Query>> incoming_;
  int wake_fd_ = -1;
  std::vector<std::unique_ptr<Active>> active_;  // resolver thread only
};

}  // namespace

asio::awaitable<base::Result<Records>> LookupTXT(std::string name, std::chrono::milliseconds limit) {
  auto query = std::make_shared<Query>();
  query->name = std::move(name);
  query->deadline = Clock::now() + limit;
  if (const char* servers = std::getenv(kTestServerEnv); servers != nullptr) query->servers = servers;
  Resolver::get().submit(query);
  auto [ec] = co_await query->done.async_wait(async::use_tuple);
  // Abandoned by its caller: the resolver still finishes the query and drops the answer.
  if (ec) co_return lookupError(query->name, "operation canceled");
  co_return std::move(query->result);
}

asio::awaitable<base::Result<Records>> resolveTXTFingerprints(std::string domain) {
  const auto deadline = Clock::now() + kTXTLookupTimeLimit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds::zero(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  // The dedicated name wins whenever it publishes anything: the domain's own records are consulted only
  // when it has none, so whoever controls that name decides which keys may claim the domain.
  auto proof = co_await LookupTXT(std::string(kProofNamePrefix) + domain, left());
  if (proof.has_value() && !proof->empty()) co_return std::move(*proof);

  auto records = co_await LookupTXT(domain, left());
  if (!records.has_value()) co_return records.error();
  Records fingerprints;
  for (auto& r : *records) {
    if (r.starts_with(kProofRecordPrefix)) fingerprints.push_back(r.substr(kProofRecordPrefix.size()));
  }
  co_return fingerprints;
}

TXTFingerprintLookup& lookupTXTFingerprints() {
  static TXTFingerprintLookup lookup = resolveTXTFingerprints;
  return lookup;
}

}  // namespace sshtunnel::util
