// Automatic certificates for the HTTPS listener: the wildcard certificate "*.DOMAIN" + "DOMAIN" obtained
// through dns-01 from the built-in responder, kept in the cache folder so that a restart serves it again
// without a new order, renewed at two thirds of its lifetime, and retried with exponential back-off while
// the CA fails (with a warn line naming the certificate and the error). Nothing here ever stops the server.
#pragma once

#include "base/error.h"
#include "sshtunnel/acme/cert_store.h"
#include "sshtunnel/acme/client.h"
#include "sshtunnel/acme/dns_responder.h"
#include "sshtunnel/metrics/server_metrics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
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
};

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

  Manager(boost::asio::io_context& io, Config config);

 private:
  boost::asio::awaitable<void> keepWildcard();

  boost::asio::io_context& io_;
  Config config_;
  std::shared_ptr<CertStore> store_;
  std::shared_ptr<boost::asio::ssl::context> front_;
  std::shared_ptr<DnsResponder> dns_;
  std::unique_ptr<Client> client_;
  std::atomic<std::int64_t> ordersOk_{0};
  std::atomic<std::int64_t> ordersFailed_{0};
};

}  // namespace sshtunnel::acme
