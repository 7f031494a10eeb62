/*
 * Obtains, installs, renews and withdraws ACME certificates for a wildcard domain and for single
 * tunnel names. Claimed() posts to the io_context, where want() chooses between the cache, a wait
 * and an order; pump() runs queued names as order() coroutines, and each of these sets the next
 * wake-up and calls pump() again. keepWildcard() is a separate loop with dns-01 answers. Installed
 * certificates go to watch(), and checkRevocations() sends a revoked one back for replacement. The
 * order and renewal state has no lock and belongs to the io_context's thread; pending names and
 * http-01 answers are guarded by pendingMu_.
 */
#include "sshtunnel/acme/manager.h"

#include "async/task.h"
#include "http/tls_context.h"
#include "log/logger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace sshtunnel::acme {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

constexpr auto kFirstRetry = 30s;
constexpr auto kLongestRetry = std::chrono::seconds(6h);
constexpr std::size_t kMaxCacheFile = 1 << 20;
constexpr const char* kAccountKeyFile = "account.key";

// The manager the metrics read; set once at start-up, never cleared (it lives as long as the process serves).
std::atomic<const Manager*> g_running{nullptr};

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit, so a file of exactly 1 << 20 bytes is accepted while a longer
  // one shows itself and is refused.
  std::string data(kMaxCacheFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > kMaxCacheFile) return std::nullopt;
  data.resize(n);
  return data;
}

// Brings a name to the form used as a key here: "Example.COM." becomes "example.com". Only ASCII
// letters change, whatever the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

base::Result<Pkey> accountKey(const std::string& dir) {
  const std::string path = dir + "/" + kAccountKeyFile;
  if (auto pem = readSmallFile(path)) {
    auto key = ParsePrivateKeyPem(*pem);
    if (!key) return base::Error::wrap("ACME account key " + path, key.error());
    return key;
  }
  // A file that exists but could not be read, or is too large, is an error: making a new key here
  // would overwrite the one that identifies the ACME account.
  if (::access(path.c_str(), F_OK) == 0) return base::Error("ACME account key " + path + ": cannot be read");
  auto key = NewEcKey();
  if (!key) return key.error();
  auto pem = PrivateKeyPem(key->get());
  if (!pem) return pem.error();
  // Saved before it is returned, so an account is not registered with a key that a restart would
  // lose.
  if (auto written = WritePrivateFile(path, *pem); !written) return written.error();
  logging::info("ACME account key created", {{"path", path}});
  return key;
}

// Waits on `timer` for a system-clock moment (a certificate's dates), in steady time.
asio::awaitable<void> waitUntil(asio::steady_timer& timer, SysTime at) {
  const auto left = at - std::chrono::system_clock::now();
  if (left <= decltype(left)::zero()) co_return;
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  // The result is dropped, so a cancelled timer looks like a wait that ended; revoked() uses this
  // to bring a wildcard renewal forward.
  auto [ec] = co_await timer.async_wait(async::use_tuple);
  (void)ec;
}

// Orders a certificate for `names` with a fresh key and checks what comes back.
asio::awaitable<base::Result<Held>> issue(Client& client, std::vector<std::string> names, ChallengeBoard board) {
  auto key = NewEcKey();
  if (!key) co_return key.error();
  auto chain = co_await client.Obtain(std::move(names), key->get(), std::move(board));
  if (!chain) co_return chain.error();
  auto info = ParseChainPem(*chain);
  if (!info) co_return info.error();
  auto keyPem = PrivateKeyPem(key->get());
  if (!keyPem) co_return keyPem.error();
  // The end-entity certificate comes first in the chain. One made for another key could not
  // complete a TLS handshake with the key kept here.
  if (!KeyMatches(info->certs.front().get(), key->get())) {
    co_return base::Error("the issued certificate is not for the requested key");
  }
  co_return Held{std::move(*chain), std::move(*keyPem), info->notBefore, info->notAfter};
}

// Keeps a certificate in the cache: the key first, so a certificate file is never left beside a key it does
// not match.
void keep(const std::string& dir, const std::string& file, const std::string& name, const Held& held) {
  auto saved = WritePrivateFile(dir + "/" + file + ".key", held.keyPem);
  if (saved) saved = WritePrivateFile(dir + "/" + file + ".crt", held.chainPem);
  // Only logged: the caller still installs the certificate from memory, and what is lost is its
  // reuse after a restart.
  if (!saved) logging::warn("ACME certificate not kept in the cache", {{"name", name}, {"err", saved.error()}});
}

std::int64_t unixSeconds(SysTime t) { return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(t)); }

constexpr std::size_t kMaxHttp01Pending = 256;
// Order starts older than this no longer count against the owner's ordersPerHour.
constexpr auto kIdentityWindow = std::chrono::hours(1);
// Identities with orders in the last hour: beyond this many, further owners wait (a flood of new accounts
// must not grow the table without end).
constexpr std::size_t kMaxIdentities = 10000;
constexpr auto kIdentityPruneEvery = std::chrono::minutes(1);
// The soonest a certificate is checked again after a good answer, however soon that answer goes stale.
constexpr auto kShortestRevocationWait = std::chrono::minutes(5);

std::string octal(mode_t mode) {
  char text[8];
  // The mask drops the file type and keeps the permission and special bits, so a folder's mode of
  // 040755 prints as "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Narrows the permissions an older version or an operator left on the cache: the folder to its owner, key
// files to their owner's reading and writing. Symbolic links are left alone.
void tightenCache(const std::string& dir, mode_t dirMode) {
  // 0077 selects the bits of group and others: 0750 leaves 0050 and is narrowed, 0700 leaves
  // nothing and is not touched.
  if ((dirMode & 0077) != 0) {
    if (::chmod(dir.c_str(), 0700) == 0) {
      logging::warn("ACME cache folder was open to others; narrowed to its owner",
                    {{"path", dir}, {"mode", octal(dirMode)}});
    } else {
      logging::warn("ACME cache folder is open to others and cannot be narrowed",
                    {{"path", dir}, {"mode", octal(dirMode)}, {"err", base::Error::from_errno(errno)}});
    }
  }
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields no entries instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string path = entry.path().string();
    // The account key's file ends in ".key" as well, so it is covered together with the
    // certificates' keys.
    if (!path.ends_with(".key")) continue;
    // O_NOFOLLOW makes the open fail on a symbolic link and O_NONBLOCK keeps it from hanging on a
    // FIFO. The type test and the mode change then use this descriptor, so both concern the same
    // file even if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0) {
      if (::fchmod(fd, 0600) == 0) {
        logging::warn("ACME key file was open to others; narrowed to its owner",
                      {{"path", path}, {"mode", octal(st.st_mode)}});
      } else {
        logging::warn("ACME key file is open to others and cannot be narrowed",
                      {{"path", path}, {"mode", octal(st.st_mode)}, {"err", base::Error::from_errno(errno)}});
      }
    }
    ::close(fd);
  }
}

// A wait of `base` shortened by up to a fifth at random, so certificates installed together are not all
// checked in the same second ever after.
std::chrono::system_clock::duration jittered(std::chrono::system_clock::duration base) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> fifth(0, 1000);
  // For a base of 100 s, a draw of 0 gives 100 s, 500 gives 100 - 20 * 500 / 1000 = 90 s and 1000
  // gives 80 s. The result is never longer than the base.
  return base - base / 5 * fifth(random) / 1000;
}

// Takes a further reference for the returned Cert to own, so the certificate can outlive the entry
// it came from; null gives an empty Cert.
Cert upRef(X509* cert) {
  if (cert) X509_up_ref(cert);
  return Cert(cert);
}

}  // namespace

bool Orderable(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  int labels = 0;
  bool lastAllDigits = true;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Reset for each label, so only the last one decides: "1.example.com" is accepted.
    lastAllDigits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && c != '-') return false;
      lastAllDigits = lastAllDigits && digit;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && !lastAllDigits;
}

std::string NameFile(std::string_view name) { return "name." + std::string(name); }

metrics::AcmeReading MetricsReading() {
  // Null until Start() has succeeded; the default reading is returned then.
  const Manager* m = g_running.load();
  if (!m) return {};
  const auto earliest = m->Store().EarliestExpiry();
  return metrics::AcmeReading{
      .on = true,
      .certificates = m->Store().Count(),
      .earliestExpiry = earliest == SysTime{} ? 0 : static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(earliest)),
      .ordersValid = m->Orders(true),
      .ordersFailed = m->Orders(false),
      .revocationGood = m->RevocationChecks().good,
      .revocationRevoked = m->RevocationChecks().revoked,
      .revocationFailed = m->RevocationChecks().failed};
}

// Two thirds into the validity: a certificate valid for 90 days is renewed on day 60, which leaves
// 30 days for retries.
SysTime RenewalTime(SysTime notBefore, SysTime notAfter) { return notBefore + (notAfter - notBefore) * 2 / 3; }

// Doubles from 30 s: 1 failure gives 30 s, 2 give 60 s, 10 give 30 * 512 = 15360 s, and 11 would
// give 30720 s but are held to 21600 s. The loop stops once the limit is passed, so a large count
// cannot overflow.
std::chrono::seconds RetryDelay(int failures) {
  std::chrono::seconds delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLongestRetry; ++i) delay *= 2;
  return std::min(delay, kLongestRetry);
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the whole new one, and a failed write leaves the old file in place.
base::Result<void> WritePrivateFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::wrap("create " + tmp, base::Error::from_errno(errno));
  bool ok = ::fchmod(fd, 0600) == 0;  // a leftover file may have had other bits
  std::size_t done = 0;
  while (ok && done < content.size()) {
    // write() may take only part of the data, so it is repeated from `done`; an interrupted call
    // is simply tried again.
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int err = errno;
  // Flushed before the rename, so that after a crash the final name does not stand for a file
  // whose data never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());
    return base::Error::wrap("write " + path, base::Error::from_errno(e));
  }
  return {};
}

// Returns a pair that can be served as it is, or nothing, which the callers treat as a reason to
// order. With no names given the coverage check is skipped; revoked() relies on that to load a
// file whatever it was issued for.
std::optional<Held> LoadCached(const std::string& dir, const std::string& file, const std::vector<std::string>& names,
                               SysTime now) {
  auto chain = readSmallFile(dir + "/" + file + ".crt");
  auto key = readSmallFile(dir + "/" + file + ".key");
  if (!chain || !key) return std::nullopt;
  auto info = ParseChainPem(*chain);
  auto pkey = ParsePrivateKeyPem(*key);
  // A certificate that has ended, does not parse or does not fit its key counts as absent rather
  // than as an error.
  if (!info || !pkey || info->notAfter <= now || !KeyMatches(info->certs.front().get(), pkey->get())) return std::nullopt;
  for (const auto& n : names) {
    if (!Covers(info->certs.front().get(), n)) return std::nullopt;
  }
  return Held{std::move(*chain), std::move(*key), info->notBefore, info->notAfter};
}

Manager::Manager(asio::io_context& io, Config config)
    : io_(io), config_(std::move(config)), revocationWake_(io) {}

base::Result<std::shared_ptr<Manager>> Manager::Start(asio::io_context& io, Config config) {
  config.domain = lower(config.domain);
  if (config.cacheDir.empty()) config.cacheDir = "acme";
  if (::mkdir(config.cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::wrap("create " + config.cacheDir, base::Error::from_errno(errno));
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file of that name, so the type is checked on its own.
  // stat() follows links, so a link to a folder is accepted.
  if (::stat(config.cacheDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error("-acme_cache_dir " + config.cacheDir + " is not a folder");
  }
  // Done before accountKey() reads or creates a key in the folder.
  tightenCache(config.cacheDir, st.st_mode);
  auto key = accountKey(config.cacheDir);
  if (!key) return key.error();
  auto tls = ClientTlsContext(config.caRootPath);
  if (!tls) return base::Error::wrap("-acme_ca_root", tls.error());

  CertStore::Context fixed;
  if (!config.fixedCertPath.empty()) {
    auto loaded = http::ServerTlsContext(config.fixedCertPath, config.fixedKeyPath);
    if (!loaded) return loaded.error();
    fixed = std::move(*loaded);
  }
  auto self = std::make_shared<Manager>(io, std::move(config));
  // `config` has been moved from, so everything below reads the manager's own copy.
  const Config& c = self->config_;
  self->store_ = std::make_shared<CertStore>(std::move(fixed));
  auto front = self->store_->Front();
  if (!front) return front.error();
  self->front_ = std::move(*front);
  self->client_ = std::make_unique<Client>(
      io.get_executor(), ClientConfig{.directoryUrl = c.directoryUrl, .email = c.email, .caRootPath = c.caRootPath},
      std::move(*key), std::move(*tls));
  // The wildcard depends on the DNS responder: without a listen address dns_ stays empty,
  // coveredByWildcard() is false for every name, and names under the domain go through want() like
  // the others.
  if (!c.dnsListenAddr.empty()) {
    auto dns = DnsResponder::Start(io, c.dnsListenAddr, "_acme-challenge." + c.domain);
    if (!dns) return dns.error();
    self->dns_ = std::move(*dns);
    logging::println("ACME DNS responder serving " + self->dns_->Addr());
    async::spawn(io, [self]() { return self->keepWildcard(); }, "acmeKeepWildcard");
  }
  // Must exist before the coroutine that calls it is spawned.
  self->revocation_ = std::make_unique<RevocationChecker>(io.get_executor(), c.revocationFetch);
  async::spawn(io, [self]() { return self->checkRevocations(); }, "acmeRevocation");
  // The manager owns the store, so a shared_ptr in the store's callback would be a cycle that
  // keeps both alive for good.
  std::weak_ptr<Manager> weak = self;
  self->store_->SetPending([weak](const std::string& name) {
    auto m = weak.lock();
    return m && m->Pending(name);
  });
  // Set as the last step, so the metrics do not see a manager whose store is not there yet.
  g_running.store(self.get());
  return self;
}

// Loops without end: wait for the renewal time of the certificate held, order a new one, install
// it. With no usable certificate in the cache the first order goes out at once; after a failure
// the back-off at the bottom takes the place of the renewal wait.
asio::awaitable<void> Manager::keepWildcard() {
  auto self = shared_from_this();
  const std::vector<std::string> names{"*." + config_.domain, config_.domain};
  const std::string file = "wildcard." + config_.domain;  // no '*' in file names
  auto dns = dns_;
  asio::steady_timer timer(io_);

  // Puts a certificate into service and under revocation checks. Nothing changes when the TLS
  // context cannot be made, so the previous certificate stays in the store.
  const auto install = [&](const Held& held) -> base::Result<void> {
    auto ctx = http::ServerTlsContextPem(held.chainPem, held.keyPem);
    if (!ctx) return ctx.error();
    store_->Put(names.front(), std::move(*ctx), held.notAfter);
    wildcardRevoked_ = false;
    watch(names.front(), file, held);
    return {};
  };

  std::optional<Held> held = loadCached(file, names, std::chrono::system_clock::now());
  if (held) {
    if (auto ok = install(*held); ok) {
      logging::info("ACME certificate loaded from the cache",
                    {{"name", names.front()}, {"notAfter", static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(held->notAfter))}});
    } else {
      held.reset();
    }
  }
  int failures = 0;
  for (;;) {
    // The wait is skipped when nothing is held, when the last order failed (its back-off has
    // already passed) or when the certificate was revoked.
    if (held && failures == 0 && !wildcardRevoked_) {
      wildcardRenewal_ = &timer;  // a revocation cuts the wait short
      co_await waitUntil(timer, RenewalTime(held->notBefore, held->notAfter));
      // The pointer is set during the renewal wait only, so a revocation cannot cut short the
      // back-off, which uses the same timer.
      wildcardRenewal_ = nullptr;
    }
    // The dns-01 TXT value is the base64url SHA-256 of the key authorization. The wildcard and the
    // bare domain are both validated at the one "_acme-challenge" name, so two values may be
    // published together.
    ChallengeBoard dnsBoard{
        .types = {"dns-01"},
        .add = [dns](const Challenge& c) { return dns->Add(Base64Url(Sha256(c.keyAuthorization))); },
        .remove = [dns](const Challenge& c) { dns->Remove(Base64Url(Sha256(c.keyAuthorization))); }};
    auto got = co_await issue(*client_, names, std::move(dnsBoard));
    if (got) {
      keep(config_.cacheDir, file, names.front(), *got);
      // A certificate that cannot be installed turns into an error here and is then counted and
      // retried like a failed order.
      if (auto ok = install(*got); !ok) got = ok.error();
    }
    if (got) {
      ++ordersOk_;
      failures = 0;
      held = std::move(*got);
      logging::info("ACME certificate obtained", {{"name", names.front()}, {"notAfter", unixSeconds(held->notAfter)}});
      continue;
    }
    // A failure changes neither `held` nor the store: a certificate in service goes on serving
    // during the retries.
    ++ordersFailed_;
    ++failures;
    const auto delay = RetryDelay(failures);
    logging::warn("ACME certificate not obtained",
                  {{"name", names.front()}, {"err", got.error()}, {"retryIn", delay}});
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(async::use_tuple);
    (void)ec;
  }
}

bool CoveredByWildcard(std::string_view name, std::string_view domain) {
  if (domain.empty()) return false;
  if (name == domain) return true;
  // The size test rules out an empty label (".example.com") and keeps the index in range; the dot
  // test rules out "notexample.com".
  if (name.size() <= domain.size() + 1 || !name.ends_with(domain) || name[name.size() - domain.size() - 1] != '.') {
    return false;
  }
  // A wildcard stands for exactly one label, so the first dot must be the one before the domain.
  // For "a.example.com" that is 13 - 11 - 1 = 1, where its first dot is; in "a.b.example.com" the
  // first dot is at 1 but 3 is needed.
  return name.find('.') == name.size() - domain.size() - 1;
}

bool Manager::coveredByWildcard(const std::string& name) const { return dns_ && CoveredByWildcard(name, config_.domain); }

void Manager::Claimed(std::string name, std::string identity) {
  name = lower(std::move(name));
  // Posted, so the caller may be on another thread while names_ is touched on the io_context's
  // thread only. The shared_ptr keeps the manager alive until the handler has run.
  asio::post(io_, [self = shared_from_this(), name = std::move(name), identity = std::move(identity)]() {
    if (self->config_.challengeTypes.empty()) return;  // certificates of their own are off
    if (self->coveredByWildcard(name) || self->store_->FixedCovers(name)) return;
    if (!Orderable(name)) {
      logging::debug("ACME: no certificate for a name that is not a DNS name", {{"name", name}});
      return;
    }
    // A later claim by another identity replaces the earlier one, so further orders count against
    // the latest owner.
    self->names_[name].identity = identity;
    self->want(name);
  });
}

std::optional<std::string> Manager::Http01Answer(std::string_view token) const {
  std::lock_guard lock(pendingMu_);
  auto it = http01_.find(token);
  if (it == http01_.end()) return std::nullopt;
  // Copied while the lock is held, so the answer stays whole if the challenge is removed right
  // after.
  return it->second;
}

bool Manager::Pending(const std::string& name) const {
  std::lock_guard lock(pendingMu_);
  return pendingNames_.contains(name);
}

void Manager::setPending(const std::string& name, bool on) {
  std::lock_guard lock(pendingMu_);
  if (on) {
    pendingNames_.insert(name);
  } else {
    pendingNames_.erase(name);
  }
}

void Manager::wantAt(const std::string& name, std::chrono::steady_clock::time_point at) {
  auto found = names_.find(name);
  if (found == names_.end()) return;
  NameState& st = found->second;
  // One wake-up per name at a time (a name claimed again and again must not pile up timers): an earlier
  // one still to come covers this one, since want() then sets whatever is due next.
  if (st.wake && st.wakeAt > std::chrono::steady_clock::now() && st.wakeAt <= at) return;
  // The cancelled handler gets an error and does nothing. If it was already due and queued it
  // still calls want(), which only works out again what is needed.
  if (st.wake) st.wake->cancel();
  st.wake = std::make_shared<asio::steady_timer>(io_, at);
  st.wakeAt = at;
  // The handler holds its timer, so replacing st.wake or erasing the name does not destroy a timer
  // that is still waited on.
  st.wake->async_wait([self = shared_from_this(), timer = st.wake, name](boost::system::error_code ec) {
    if (!ec) self->want(name);
  });
}

// Decides what a tunnel name needs now: nothing (a certificate not yet due, an order queued, a back-off
// running, no live tunnel), the cached certificate, or an order.
void Manager::want(const std::string& name) {
  auto found = names_.find(name);
  if (found == names_.end()) return;
  NameState& st = found->second;
  // order() sets the next wake-up when it ends, so nothing is due here meanwhile.
  if (st.queued) return;
  const auto now = std::chrono::system_clock::now();
  if (!config_.isLive || !config_.isLive(name)) {  // never for a name no tunnel holds
    // Forgotten once its certificate has ended (a later claim finds it in the cache while it is valid).
    if (!st.held || st.held->notAfter <= now) {
      if (st.held) {
        store_->Drop(name);
        unwatch(name);
      }
      names_.erase(found);
    } else {
      // The certificate stays in service without a tunnel; the name is looked at again when it
      // ends and is then dropped.
      wantAt(name, std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(st.held->notAfter - now));
    }
    return;
  }
  // Certificate dates are compared in system time, while retries and the hourly limit use steady
  // time, so setting the clock does not disturb them.
  const auto steadyNow = std::chrono::steady_clock::now();
  if (!st.held) {
    if (auto cached = loadCached(NameFile(name), {name}, now)) {
      auto ctx = http::ServerTlsContextPem(cached->chainPem, cached->keyPem);
      // If the cached pair gives no TLS context, `held` stays empty and the code goes on towards
      // an order.
      if (ctx) {
        store_->Put(name, std::move(*ctx), cached->notAfter);
        logging::info("ACME certificate loaded from the cache", {{"name", name}, {"notAfter", unixSeconds(cached->notAfter)}});
        watch(name, NameFile(name), *cached);
        st.held = std::move(*cached);
      }
    }
  }
  if (st.held) {
    const auto renewAt = RenewalTime(st.held->notBefore, st.held->notAfter);
    // When renewal is due the code falls through to an order, with the old certificate still in
    // the store and serving.
    if (now < renewAt) {
      wantAt(name, steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(renewAt - now));
      return;
    }
  }
  if (steadyNow < st.retryAt) return;  // its retry is already set
  // Drops the starts that are an hour old or older and tells whether none is left. Starts are
  // appended in time order, so the oldest are at the front.
  const auto aged = [&](std::deque<std::chrono::steady_clock::time_point>& times) {
    while (!times.empty() && times.front() + kIdentityWindow <= steadyNow) times.pop_front();
    return times.empty();
  };
  // Walking the whole table is limited to once a minute, except when it is full and room is needed
  // now.
  if (steadyNow - identitiesPruned_ >= kIdentityPruneEvery || startedByIdentity_.size() >= kMaxIdentities) {
    for (auto it = startedByIdentity_.begin(); it != startedByIdentity_.end();) {
      it = aged(it->second) ? startedByIdentity_.erase(it) : std::next(it);
    }
    identitiesPruned_ = steadyNow;
  }
  // An owner already in the table adds no entry, so a full table holds back new owners only.
  if (!startedByIdentity_.contains(st.identity) && startedByIdentity_.size() >= kMaxIdentities) {
    const auto at = steadyNow + kIdentityPruneEvery;
    logging::warn("ACME order postponed: too many tunnel owners ordered in the last hour",
                  {{"name", name}, {"limit", static_cast<std::int64_t>(kMaxIdentities)}});
    // With retryAt set, a repeated claim ends at the check above and does not log the warning
    // again.
    st.retryAt = at;
    wantAt(name, at);
    return;
  }
  auto& started = startedByIdentity_[st.identity];
  aged(started);
  if (static_cast<int>(started.size()) >= config_.ordersPerHour) {
    // The next order may start when the oldest one leaves the window. With a limit of 3 and starts
    // at 10:00, 10:20 and 10:50, a request at 10:55 waits until 11:00.
    const auto at = started.front() + kIdentityWindow;
    logging::warn("ACME order postponed: the hourly limit of the tunnel owner is reached",
                  {{"name", name}, {"limit", static_cast<std::int64_t>(config_.ordersPerHour)},
                   {"retryIn", std::chrono::duration_cast<std::chrono::seconds>(at - steadyNow)}});
    st.retryAt = at;
    wantAt(name, at);
    return;
  }
  // Counted when queued, whatever the outcome; retries come through here too, so failed orders use
  // up the owner's hour as well.
  started.push_back(steadyNow);
  st.queued = true;
  setPending(name, true);
  queue_.push_back(name);
  pump();
}

// Called after a name is queued and after an order ends, so a freed place is taken at once. Names
// start in the order in which they were queued.
void Manager::pump() {
  while (running_ < config_.ordersInFlight && !queue_.empty()) {
    std::string name = std::move(queue_.front());
    queue_.pop_front();
    // Raised before the spawn, so the loop condition counts this order even if its coroutine has
    // not started; order() lowers it.
    ++running_;
    async::spawn(io_, order(std::move(name)), "acmeOrder");
  }
}

ChallengeBoard Manager::board() {
  // The callbacks are handed to the client, which the manager owns, so they hold the manager
  // weakly and do nothing once it is gone.
  std::weak_ptr<Manager> weak = shared_from_this();
  return ChallengeBoard{
      .types = config_.challengeTypes,
      .add =
          [weak](const Challenge& c) {
            auto self = weak.lock();
            if (!self) return false;
            logging::info("ACME challenge published", {{"name", c.name}, {"type", c.type}});
            if (c.type == "http-01") {
              std::lock_guard lock(self->pendingMu_);
              // At the limit this challenge is reported as not published and those already pending
              // are kept.
              if (self->http01_.size() >= kMaxHttp01Pending) return false;
              self->http01_[c.token] = c.keyAuthorization;
              return true;
            }
            if (c.type == "tls-alpn-01") {
              // The tls-alpn-01 answer is a certificate bound to the key authorization and shown
              // in the TLS handshake. It gets a fresh key of its own, unrelated to the key of the
              // certificate being ordered.
              auto key = NewEcKey();
              if (!key) return false;
              auto cert = TlsAlpnCertificatePem(key->get(), c.name, c.keyAuthorization);
              auto keyPem = PrivateKeyPem(key->get());
              if (!cert || !keyPem) return false;
              auto ctx = http::ServerTlsContextPem(*cert, *keyPem);
              if (!ctx) return false;
              self->store_->PutChallenge(c.name, std::move(*ctx));
              return true;
            }
            return false;
          },
      .remove =
          [weak](const Challenge& c) {
            auto self = weak.lock();
            if (!self) return;
            if (c.type == "http-01") {
              std::lock_guard lock(self->pendingMu_);
              // Erasing a token that is not there does nothing, so removal is harmless after an
              // add that failed.
              self->http01_.erase(c.token);
            } else if (c.type == "tls-alpn-01") {
              self->store_->DropChallenge(c.name);
            }
          }};
}

asio::awaitable<void> Manager::order(std::string name) {
  auto self = shared_from_this();
  const std::vector<std::string> names{name};
  ChallengeBoard answers = board();  // named: no temporary inside the co_await expression
  auto got = co_await issue(*client_, names, std::move(answers));
  if (got) {
    keep(config_.cacheDir, NameFile(name), name, *got);
    auto ctx = http::ServerTlsContextPem(got->chainPem, got->keyPem);
    if (ctx) {
      store_->Put(name, std::move(*ctx), got->notAfter);
      watch(name, NameFile(name), *got);
    } else {
      // An issued certificate that gives no TLS context is handled below as a failed order, with
      // back-off.
      got = ctx.error();
    }
  }
  --running_;
  // This is still the entry that want() queued: while `queued` is set, want() returns before it
  // can erase it.
  NameState& st = names_[name];
  st.queued = false;
  if (got) {
    ++ordersOk_;
    st.failures = 0;
    st.retryAt = {};
    logging::info("ACME certificate obtained", {{"name", name}, {"notAfter", unixSeconds(got->notAfter)}});
    st.held = std::move(*got);
    // A renewal time already past gives a timer that fires at once.
    wantAt(name, std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         RenewalTime(st.held->notBefore, st.held->notAfter) - std::chrono::system_clock::now()));
  } else {
    ++ordersFailed_;
    ++st.failures;
    const auto delay = RetryDelay(st.failures);
    st.retryAt = std::chrono::steady_clock::now() + delay;
    logging::warn("ACME certificate not obtained", {{"name", name}, {"err", got.error()}, {"retryIn", delay}});
    // The retry goes through want(), so it ends there if the tunnel has gone and is subject to the
    // hourly limit again.
    wantAt(name, st.retryAt);
  }
  // Cleared after the store has the certificate, so whoever finds the name no longer pending after
  // a success can already get it.
  setPending(name, false);
  pump();
}

void Manager::watch(const std::string& key, const std::string& file, const Held& held) {
  auto chain = ParseChainPem(held.chainPem);
  if (!chain || chain->certs.empty()) return;  // installed from the same text, so not expected
  // The second certificate of the chain is taken as the issuer; a chain of one leaves it empty.
  Watched w{.file = file,
            .leaf = std::move(chain->certs.front()),
            .issuer = chain->certs.size() > 1 ? std::move(chain->certs[1]) : Cert(),
            .nextCheck = std::chrono::system_clock::now()};
  // Replaces the entry of an earlier certificate under this key, along with its schedule and the
  // time of its last warning.
  watched_.insert_or_assign(key, std::move(w));
  // Ends the wait in checkRevocations(). If a check is running instead, nothing is lost: the loop
  // looks through watched_ again afterwards.
  revocationWake_.cancel();  // due now
}

// Checks one certificate at a time, the one longest due first, and sleeps until the next is due.
// With nothing to watch it sleeps for revocationInterval or until watch() wakes it.
asio::awaitable<void> Manager::checkRevocations() {
  auto self = shared_from_this();
  for (;;) {
    const auto now = std::chrono::system_clock::now();
    auto due = watched_.end();
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (due == watched_.end() || it->second.nextCheck < due->second.nextCheck) due = it;
    }
    if (due == watched_.end() || due->second.nextCheck > now) {
      const auto wait = due == watched_.end() ? std::chrono::system_clock::duration(config_.revocationInterval)
                                              : due->second.nextCheck - now;
      revocationWake_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
      auto [ec] = co_await revocationWake_.async_wait(async::use_tuple);
      (void)ec;  // cancelled: a certificate was installed
      continue;
    }
    const std::string key = due->first;
    // References of its own, because the entry may be replaced or erased while Check() is awaited.
    const Cert leaf = upRef(due->second.leaf.get());
    const Cert issuer = upRef(due->second.issuer.get());
    due->second.nextCheck = now + config_.revocationRetry;
    const RevocationAnswer answer = co_await revocation_->Check(leaf.get(), issuer.get());
    // The certificate may have been renewed or dropped meanwhile; the answer is about the one asked of.
    auto it = watched_.find(key);
    // A renewed certificate has a fresh entry with its own schedule, so an answer about the old
    // one is discarded.
    if (it == watched_.end() || X509_cmp(it->second.leaf.get(), leaf.get()) != 0) continue;
    Watched& w = it->second;
    const auto after = std::chrono::system_clock::now();
    switch (answer.status) {
      case Revocation::kUnchecked:
        logging::debug("ACME certificate names no CRL or OCSP responder; revocation not checked", {{"name", key}});
        // No further checks for this certificate; watch() enters its successor again.
        watched_.erase(it);
        break;
      case Revocation::kGood: {
        ++revocationGood_;
        std::chrono::system_clock::duration wait = config_.revocationInterval;
        // An answer that goes stale earlier shortens the wait. With an interval of 12 h and
        // nextUpdate in 4 h the wait is 4 h, or 3 h 12 min to 4 h after the jitter; a nextUpdate
        // one minute away, or already past, gives 5 minutes before the jitter.
        if (answer.nextUpdate != SysTime{} && answer.nextUpdate - after < wait) {
          wait = std::max<std::chrono::system_clock::duration>(answer.nextUpdate - after, kShortestRevocationWait);
        }
        w.nextCheck = after + jittered(wait);
        // The next unknown status is then warned about at once.
        w.lastWarned = {};
        logging::debug("ACME certificate not revoked", {{"name", key}, {"serial", answer.serial}});
        break;
      }
      case Revocation::kUnknown:
        ++revocationFailed_;
        w.nextCheck = after + jittered(config_.revocationRetry);
        // Soft failure: the certificate keeps serving; one line now and then, not one per check.
        if (w.lastWarned == SysTime{} || after - w.lastWarned >= config_.revocationInterval) {
          w.lastWarned = after;
          logging::warn("ACME revocation status unknown; the certificate keeps serving",
                        {{"name", key}, {"serial", answer.serial}, {"err", answer.detail},
                         {"retryIn", std::chrono::duration_cast<std::chrono::seconds>(w.nextCheck - after)}});
        }
        break;
      case Revocation::kRevoked:
        ++revocationRevoked_;
        // revoked() erases the entry, so `w` and `it` must not be used after this call.
        revoked(key, answer);
        break;
    }
  }
}

std::optional<Held> Manager::loadCached(const std::string& file, const std::vector<std::string>& names,
                                        std::chrono::system_clock::time_point now) const {
  auto held = LoadCached(config_.cacheDir, file, names, now);
  // Catches a revoked certificate whose files could not be deleted. The set is in memory only and
  // does not outlast the process.
  if (held && revokedChains_.contains(held->chainPem)) return std::nullopt;
  return held;
}

void Manager::revoked(const std::string& key, const RevocationAnswer& answer) {
  auto it = watched_.find(key);
  if (it == watched_.end()) return;
  // Copied, because the entry is erased before the paths are built.
  const std::string file = it->second.file;
  // Remembered whole before the files go: a file that cannot be removed must not come back from the cache.
  if (auto held = LoadCached(config_.cacheDir, file, {}, std::chrono::system_clock::now())) {
    revokedChains_.insert(std::move(held->chainPem));
  }
  watched_.erase(it);
  store_->Drop(key);
  // Out of the cache too, so that a restart does not serve it again.
  for (const char* ext : {".crt", ".key"}) {
    const std::string path = config_.cacheDir + "/" + file + ext;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logging::warn("ACME revoked certificate not removed from the cache",
                    {{"path", path}, {"err", base::Error::from_errno(errno)}});
    }
  }
  logging::warn("ACME certificate revoked by the CA; no longer served, ordering a new one",
                {{"name", key}, {"serial", answer.serial}, {"reason", answer.detail}});
  if (key.starts_with("*.")) {
    // The flag keeps the loop from starting a renewal wait for the revoked certificate; the cancel
    // ends a wait already running.
    wildcardRevoked_ = true;
    if (wildcardRenewal_) wildcardRenewal_->cancel();
    return;
  }
  if (auto found = names_.find(key); found != names_.end()) {
    // With `held` empty, want() tries the cache, where the revoked chain is refused, and goes on
    // to an order; a running back-off and the hourly limit still apply.
    found->second.held.reset();
    want(key);
  }
}

}  // namespace sshtunnel::acme
