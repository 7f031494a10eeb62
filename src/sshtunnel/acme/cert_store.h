// The certificates of the HTTPS listener, chosen per connection by the name the client sends (SNI) from
// what is held in memory: the operator's certificate files (kept for the names they cover, and for clients
// that send no name) and the certificates obtained from the CA, which are replaced in place when renewed.
// An obtained certificate past its end is never chosen. The choice is made in OpenSSL's servername
// callback, which moves the connection to the chosen certificate's context.
#pragma once

#include "base/error.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sshtunnel::acme {

class CertStore {
 public:
  using Context = std::shared_ptr<boost::asio::ssl::context>;

  // `fixed` is the context of the operator's certificate files, or null.
  explicit CertStore(Context fixed);

  // The listener's context: the operator's one when there is one, otherwise one without a certificate; its
  // servername callback points at this store, which must outlive it.
  base::Result<Context> Front();

  // Adds the context of an obtained certificate under `key` (its first name), replacing the one held there.
  void Put(const std::string& key, Context context, std::chrono::system_clock::time_point notAfter);

  // The context to serve `name` with (empty: no name was sent) at `now`, or null when none fits.
  SSL_CTX* Pick(std::string_view name, std::chrono::system_clock::time_point now) const;

  // For the metrics: obtained certificates held, and the earliest end among them (none: zero).
  std::int64_t Count() const;
  std::chrono::system_clock::time_point EarliestExpiry() const;

 private:
  static int onServerName(SSL* ssl, int* alert, void* arg);
  // With mu_ held.
  SSL_CTX* choose(std::string_view name, std::chrono::system_clock::time_point now) const;

  struct Entry {
    std::string key;
    Context context;
    X509* leaf = nullptr;  // owned by the context
    std::chrono::system_clock::time_point notAfter;
  };
  Context fixed_;
  X509* fixedLeaf_ = nullptr;
  Context front_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace sshtunnel::acme
