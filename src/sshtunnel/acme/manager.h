// Automatic certificates for the HTTPS listener: the wildcard certificate "*.DOMAIN" + "DOMAIN" obtained
// through dns-01 from the built-in responder, and a certificate of its own for each live tunnel name that
// neither the wildcard nor the operator's certificate covers (proven by http-01 on the public HTTP
// listener or tls-alpn-01 on the HTTPS one). Certificates are kept in the cache folder so that a restart
// serves them again without a new order, renewed at two thirds of their lifetime, and retried with
// exponential back-off while the CA fails (with a warn line naming the certificate and the error). Orders
// for tunnel names are bounded: so many at once, so many an hour for each tunnel owner's identity.
// Every held certificate is checked for revocation when it is installed and then every few hours (sooner
// when the CA's answer goes stale sooner); a revoked one leaves the store and the cache at once and is
// ordered again. When the CA cannot be asked, the certificate keeps serving (as browsers do) and a warn
// line says so now and then. Nothing here ever stops the server.
#pragma once

#include "base/error.h"
#include "sshtunnel/acme/cert_store.h"
#include "sshtunnel/acme/client.h"
#include "sshtunnel/acme/dns_responder.h"
#include "sshtunnel/acme/revocation.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::acme {

struct Config {
  std::string directoryUrl;
  std::string email;
  std::string cacheDir;
  std::string caRootPath;
  std::string dnsListenAddr;  // empty: no wildcard certificate
  std::string domain;         // the user-content domain
  std::string fixedCertPath;  // the operator's certificate files; may be empty
  std::string fixedKeyPath;
  // Challenge types for tunnel names' certificates, most preferred first ("http-01", "tls-alpn-01").
  std::vector<std::string> challengeTypes{"http-01", "tls-alpn-01"};
  int ordersInFlight = 4;   // tunnel names' orders under way at once
  int ordersPerHour = 10;   // orders started for one owner's identity in any hour
  // Whether a name is a live tunnel name now (any thread); null: none is.
  std::function<bool(const std::string& name)> isLive{};
  // Revocation checks: the longest wait between good answers, the wait after no answer (also the least
  // time between two "unknown" warn lines for one certificate is `revocationInterval`), and the fetches.
  std::chrono::seconds revocationInterval{std::chrono::hours(6)};
  std::chrono::seconds revocationRetry{std::chrono::minutes(30)};
  RevocationChecker::Options revocationFetch{};
};

// Whether `name` is a DNS name a certificate of its own may be ordered for: letters, digits and hyphens in
// labels of 1 to 63, two labels at least, the last not all digits (no IP address), 253 at most.
bool Orderable(std::string_view name);
// Whether the wildcard certificate of `domain` ("*.DOMAIN" and "DOMAIN") serves `name` (both lower case).
bool CoveredByWildcard(std::string_view name, std::string_view domain);
// The cache file name (without ".crt"/".key") of a tunnel name's certificate.
std::string NameFile(std::string_view name);

// The moment a certificate valid from `notBefore` to `notAfter` is renewed.
std::chrono::system_clock::time_point RenewalTime(std::chrono::system_clock::time_point notBefore,
                                                  std::chrono::system_clock::time_point notAfter);
// The wait before retry number `failures` (1 for the first) after failed orders.
std::chrono::seconds RetryDelay(int failures);

// A certificate and its key as kept in the cache.
struct Held {
  std::string chainPem;
  std::string keyPem;
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

// Reads the cached certificate `file` (".crt" and ".key" in `dir`) if it is whole, matches its key, covers
// every name and has not ended at `now`.
std::optional<Held> LoadCached(const std::string& dir, const std::string& file, const std::vector<std::string>& names,
                               std::chrono::system_clock::time_point now);
// Writes a file readable by the owner only, replacing `path` whole.
base::Result<void> WritePrivateFile(const std::string& path, std::string_view content);

// What the running manager reports to the metrics (`on` false while none runs).
metrics::AcmeReading MetricsReading();

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Prepares the cache folder and the account key, the store, the DNS responder (if configured) and the
  // certificate loop. Errors are configuration errors (a folder that cannot be made, an address in use).
  static base::Result<std::shared_ptr<Manager>> Start(boost::asio::io_context& io, Config config);

  // The listener's TLS context.
  std::shared_ptr<boost::asio::ssl::context> Front() const { return front_; }
  const CertStore& Store() const { return *store_; }
  // Orders by result ("valid", "failed"), for the metrics.
  std::int64_t Orders(bool succeeded) const { return succeeded ? ordersOk_.load() : ordersFailed_.load(); }
  // Revocation checks by result, for the metrics.
  struct RevocationCounts {
    std::int64_t good = 0, revoked = 0, failed = 0;
  };
  RevocationCounts RevocationChecks() const {
    return {revocationGood_.load(), revocationRevoked_.load(), revocationFailed_.load()};
  }

  // A tunnel name was claimed by `identity`'s forward: its certificate is loaded or ordered unless the
  // wildcard or the operator's certificate covers it. Any thread.
  void Claimed(std::string name, std::string identity);
  // The key authorization an http-01 request for `token` is answered with, while its challenge is pending.
  // Any thread.
  std::optional<std::string> Http01Answer(std::string_view token) const;
  // Whether an order for `name` is queued or under way. Any thread.
  bool Pending(const std::string& name) const;

  Manager(boost::asio::io_context& io, Config config);

 private:
  struct NameState {
    std::string identity;  // of the forward that claimed it last
    bool queued = false;   // waiting for a place or under way
    int failures = 0;
    std::chrono::steady_clock::time_point retryAt{};
    std::optional<Held> held;
    std::shared_ptr<boost::asio::steady_timer> wake;  // the one pending wake-up, due at wakeAt
    std::chrono::steady_clock::time_point wakeAt{};
  };

  // A held certificate under its store key, as the revocation checks see it.
  struct Watched {
    std::string file;  // its cache file, without ".crt"/".key"
    Cert leaf;
    Cert issuer;  // null when the chain lacks it
    std::chrono::system_clock::time_point nextCheck{};
    std::chrono::system_clock::time_point lastWarned{};
  };

  boost::asio::awaitable<void> keepWildcard();
  // On the manager's context: start checking a certificate just installed, stop checking one dropped.
  void watch(const std::string& key, const std::string& file, const Held& held);
  void unwatch(const std::string& key) { watched_.erase(key); }
  boost::asio::awaitable<void> checkRevocations();
  void revoked(const std::string& key, const RevocationAnswer& answer);
  // LoadCached, except for a certificate found revoked earlier.
  std::optional<Held> loadCached(const std::string& file, const std::vector<std::string>& names,
                                 std::chrono::system_clock::time_point now) const;
  // On the manager's context.
  void want(const std::string& name);
  void pump();
  void wantAt(const std::string& name, std::chrono::steady_clock::time_point at);
  boost::asio::awaitable<void> order(std::string name);
  bool coveredByWildcard(const std::string& name) const;
  ChallengeBoard board();
  void setPending(const std::string& name, bool on);

  boost::asio::io_context& io_;
  Config config_;
  std::shared_ptr<CertStore> store_;
  std::shared_ptr<boost::asio::ssl::context> front_;
  std::shared_ptr<DnsResponder> dns_;
  std::unique_ptr<Client> client_;
  std::atomic<std::int64_t> ordersOk_{0};
  std::atomic<std::int64_t> ordersFailed_{0};
  std::atomic<std::int64_t> revocationGood_{0};
  std::atomic<std::int64_t> revocationRevoked_{0};
  std::atomic<std::int64_t> revocationFailed_{0};

  // Revocation: every held certificate by store key, one task checking them in turn; touched on io_ only.
  std::unique_ptr<RevocationChecker> revocation_;
  std::map<std::string, Watched> watched_;
  boost::asio::steady_timer revocationWake_;  // the checking task's wait for the next one due
  // The chains of certificates found revoked: a cache file that could not be removed is never loaded again
  // (that would put the certificate back and find it revoked again, over and over).
  std::set<std::string> revokedChains_;
  // The wildcard certificate was revoked: its task orders at once instead of waiting for the renewal time.
  bool wildcardRevoked_ = false;
  boost::asio::steady_timer* wildcardRenewal_ = nullptr;  // that task's timer while it waits for renewal

  // Tunnel names' certificates: touched on io_ only.
  std::map<std::string, NameState> names_;
  std::deque<std::string> queue_;
  int running_ = 0;
  // Orders started in the last hour by identity; pruned as they age, and no more identities than a cap.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> startedByIdentity_;
  std::chrono::steady_clock::time_point identitiesPruned_{};

  mutable std::mutex pendingMu_;  // the names with an order queued or under way, and the http-01 answers
  std::set<std::string, std::less<>> pendingNames_;
  std::map<std::string, std::string, std::less<>> http01_;
};

}  // namespace sshtunnel::acme
