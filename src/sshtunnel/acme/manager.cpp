#include "sshtunnel/acme/manager.h"

#include "async/task.h"
#include "http/tls_context.h"
#include "log/logger.h"

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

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
  std::string data(kMaxCacheFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > kMaxCacheFile) return std::nullopt;
  data.resize(n);
  return data;
}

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
  if (::access(path.c_str(), F_OK) == 0) return base::Error("ACME account key " + path + ": cannot be read");
  auto key = NewEcKey();
  if (!key) return key.error();
  auto pem = PrivateKeyPem(key->get());
  if (!pem) return pem.error();
  if (auto written = WritePrivateFile(path, *pem); !written) return written.error();
  logging::info("ACME account key created", {{"path", path}});
  return key;
}

// Waits on `timer` for a system-clock moment (a certificate's dates), in steady time.
asio::awaitable<void> waitUntil(asio::steady_timer& timer, SysTime at) {
  const auto left = at - std::chrono::system_clock::now();
  if (left <= decltype(left)::zero()) co_return;
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  auto [ec] = co_await timer.async_wait(async::use_tuple);
  (void)ec;
}

}  // namespace

metrics::AcmeReading MetricsReading() {
  const Manager* m = g_running.load();
  if (!m) return {};
  const auto earliest = m->Store().EarliestExpiry();
  return metrics::AcmeReading{
      .on = true,
      .certificates = m->Store().Count(),
      .earliestExpiry = earliest == SysTime{} ? 0 : static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(earliest)),
      .ordersValid = m->Orders(true),
      .ordersFailed = m->Orders(false)};
}

SysTime RenewalTime(SysTime notBefore, SysTime notAfter) { return notBefore + (notAfter - notBefore) * 2 / 3; }

std::chrono::seconds RetryDelay(int failures) {
  std::chrono::seconds delay = kFirstRetry;
  for (int i = 1; i < failures && delay < kLongestRetry; ++i) delay *= 2;
  return std::min(delay, kLongestRetry);
}

base::Result<void> WritePrivateFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::wrap("create " + tmp, base::Error::from_errno(errno));
  bool ok = ::fchmod(fd, 0600) == 0;  // a leftover file may have had other bits
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int err = errno;
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());
    return base::Error::wrap("write " + path, base::Error::from_errno(e));
  }
  return {};
}

std::optional<Held> LoadCached(const std::string& dir, const std::string& file, const std::vector<std::string>& names,
                               SysTime now) {
  auto chain = readSmallFile(dir + "/" + file + ".crt");
  auto key = readSmallFile(dir + "/" + file + ".key");
  if (!chain || !key) return std::nullopt;
  auto info = ParseChainPem(*chain);
  auto pkey = ParsePrivateKeyPem(*key);
  if (!info || !pkey || info->notAfter <= now || !KeyMatches(info->certs.front().get(), pkey->get())) return std::nullopt;
  for (const auto& n : names) {
    if (!Covers(info->certs.front().get(), n)) return std::nullopt;
  }
  return Held{std::move(*chain), std::move(*key), info->notBefore, info->notAfter};
}

Manager::Manager(asio::io_context& io, Config config) : io_(io), config_(std::move(config)) {}

base::Result<std::shared_ptr<Manager>> Manager::Start(asio::io_context& io, Config config) {
  config.domain = lower(config.domain);
  if (config.cacheDir.empty()) config.cacheDir = "acme";
  if (::mkdir(config.cacheDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::wrap("create " + config.cacheDir, base::Error::from_errno(errno));
  }
  struct stat st {};
  if (::stat(config.cacheDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error("-acme_cache_dir " + config.cacheDir + " is not a folder");
  }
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
  const Config& c = self->config_;
  self->store_ = std::make_shared<CertStore>(std::move(fixed));
  auto front = self->store_->Front();
  if (!front) return front.error();
  self->front_ = std::move(*front);
  self->client_ = std::make_unique<Client>(
      io.get_executor(), ClientConfig{.directoryUrl = c.directoryUrl, .email = c.email, .caRootPath = c.caRootPath},
      std::move(*key), std::move(*tls));
  if (!c.dnsListenAddr.empty()) {
    auto dns = DnsResponder::Start(io, c.dnsListenAddr, "_acme-challenge." + c.domain);
    if (!dns) return dns.error();
    self->dns_ = std::move(*dns);
    logging::println("ACME DNS responder serving " + self->dns_->Addr());
    async::spawn(io, [self]() { return self->keepWildcard(); }, "acmeKeepWildcard");
  } else {
    // Certificates for single names (custom domains) are not ordered yet; only the wildcard is.
    logging::warn("ACME: no certificate is ordered without -acme_dns_listen_addr");
  }
  g_running.store(self.get());
  return self;
}

asio::awaitable<void> Manager::keepWildcard() {
  auto self = shared_from_this();
  const std::vector<std::string> names{"*." + config_.domain, config_.domain};
  const std::string file = "wildcard." + config_.domain;  // no '*' in file names
  auto dns = dns_;
  Dns01Board board{.add = [dns](const std::string& v) { return dns->Add(v); },
                   .remove = [dns](const std::string& v) { dns->Remove(v); }};
  asio::steady_timer timer(io_);

  const auto install = [&](const Held& held) -> base::Result<void> {
    auto ctx = http::ServerTlsContextPem(held.chainPem, held.keyPem);
    if (!ctx) return ctx.error();
    store_->Put(names.front(), std::move(*ctx), held.notAfter);
    return {};
  };

  std::optional<Held> held = LoadCached(config_.cacheDir, file, names, std::chrono::system_clock::now());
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
    if (held && failures == 0) co_await waitUntil(timer, RenewalTime(held->notBefore, held->notAfter));
    base::Result<Held> got = base::Error("no key");
    auto key = NewEcKey();
    if (key) {
      auto chain = co_await client_->ObtainDns01(names, key->get(), board);
      if (!chain) {
        got = chain.error();
      } else {
        auto info = ParseChainPem(*chain);
        auto keyPem = PrivateKeyPem(key->get());
        if (!info) {
          got = info.error();
        } else if (!keyPem) {
          got = keyPem.error();
        } else if (!KeyMatches(info->certs.front().get(), key->get())) {
          got = base::Error("the issued certificate is not for the requested key");
        } else {
          got = Held{std::move(*chain), std::move(*keyPem), info->notBefore, info->notAfter};
        }
      }
    } else {
      got = key.error();
    }
    if (got) {
      // The key first: a certificate file is never left beside a key it does not match.
      auto saved = WritePrivateFile(config_.cacheDir + "/" + file + ".key", got->keyPem);
      if (saved) saved = WritePrivateFile(config_.cacheDir + "/" + file + ".crt", got->chainPem);
      if (!saved) logging::warn("ACME certificate not kept in the cache", {{"name", names.front()}, {"err", saved.error()}});
      if (auto ok = install(*got); !ok) got = ok.error();
    }
    if (got) {
      ++ordersOk_;
      failures = 0;
      held = std::move(*got);
      logging::info("ACME certificate obtained",
                    {{"name", names.front()}, {"notAfter", static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(held->notAfter))}});
      continue;
    }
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

}  // namespace sshtunnel::acme
