// The certificates of the HTTPS listener, chosen per connection by the name the client sends (SNI) from
// what is held in memory: the operator's certificate files (kept for the names they cover, and for clients
// that send no name) and the certificates obtained from the CA, which are replaced in place when renewed
// and dropped when revoked. An obtained certificate past its end is never chosen. The choice is made in
// OpenSSL's servername callback, which moves the connection to the chosen certificate's context; it looks
// the name up in an index of the certificates' names (the exact name, then the wildcard of its parent), so
// it costs the same with one certificate or thousands. A client that sends no name gets the operator's
// certificate or a wildcard one, never the certificate of one tunnel's name (which would tell a scanner
// that name).
//
// The client-hello callback runs first. A client that offers only the "acme-tls/1" protocol is a CA
// validating a tls-alpn-01 challenge: it gets the challenge certificate of the name it sent, if one is
// pending, and a failed handshake otherwise. A visitor that sends a name no certificate covers yet while
// that name's order runs has its handshake paused there (SSL_CLIENT_HELLO_RETRY); the server awaits
// Hold() and then resumes the handshake, which gets the new certificate or the usual fall-back.
#pragma once

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

  // Adds the context of an obtained certificate under `key` (its first name; "*.DOMAIN" for a wildcard one),
  // replacing the one held there. It serves the DNS names of its subjectAltName.
  void Put(const std::string& key, Context context, std::chrono::system_clock::time_point notAfter);

  // Forgets the certificate held under `key`.
  void Drop(const std::string& key);

  // The context to serve `name` with (empty: no name was sent) at `now`, or null when none fits.
  SSL_CTX* Pick(std::string_view name, std::chrono::system_clock::time_point now) const;
  // Whether the operator's certificate covers `name`.
  bool FixedCovers(std::string_view name) const;

  // The tls-alpn-01 challenge context of `name` (lower case), served to "acme-tls/1" clients until dropped.
  void PutChallenge(const std::string& name, Context context);
  void DropChallenge(const std::string& name);

  // Says whether an order for a name is under way, so that a handshake for it may wait (any thread; set
  // before the listener serves).
  void SetPending(std::function<bool(const std::string& name)> pending) { pending_ = std::move(pending); }
  // Waits, on the calling connection's executor, while the name of a handshake paused by the client-hello
  // callback has an order under way and no certificate, at most `limit`.
  boost::asio::awaitable<void> Hold(SSL* ssl, std::chrono::milliseconds limit) const;

  // For the metrics: obtained certificates held, and the earliest end among them (none: zero).
  std::int64_t Count() const;
  std::chrono::system_clock::time_point EarliestExpiry() const;

 private:
  static int onServerName(SSL* ssl, int* alert, void* arg);
  static int onClientHello(SSL* ssl, int* alert, void* arg);
  // With mu_ held.
  SSL_CTX* choose(std::string_view name, std::chrono::system_clock::time_point now) const;

  struct Entry {
    Context context;
    std::chrono::system_clock::time_point notAfter;
    std::vector<std::string> names;  // lower case, as indexed
  };
  // With mu_ held: the first entry indexed under `name` that has not ended at `now`.
  const Entry* find(std::string_view name, std::chrono::system_clock::time_point now) const;
  void unindex(const Entry& entry);

  Context fixed_;
  X509* fixedLeaf_ = nullptr;
  Context front_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // by key
  std::multimap<std::string, const Entry*, std::less<>> byName_;
  std::map<std::string, Context, std::less<>> challenges_;
  std::function<bool(const std::string&)> pending_;
};

}  // namespace sshtunnel::acme
