// An ACME client (RFC 8555) for certificates proven by dns-01, http-01 or tls-alpn-01 (RFC 8737): the directory, replay nonces, the account
// (found or created by its key, which signs every request: by its JWK for newAccount, by the account URL
// after), an order, its authorizations and their challenges, finalization with a CSR, polling that follows
// Retry-After, and the certificate chain's download. Every request goes over HTTPS with the server's
// certificate verified (the system roots plus an optional file of extra roots).
//
// Orders share the client's nonce and account; several may run at once on its (single-threaded) executor. A problem document the CA answers with is logged
// (its type and detail) and becomes the error.
#pragma once

#include "base/error.h"
#include "sshtunnel/acme/crypto.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sshtunnel::acme {

inline constexpr const char* kProblemBadNonce = "urn:ietf:params:acme:error:badNonce";

struct ClientConfig {
  std::string directoryUrl;
  std::string email;       // the account's contact; may be empty
  std::string caRootPath;  // PEM roots trusted beside the system's for the directory's host; may be empty
  std::chrono::seconds requestTimeout{30};
  std::chrono::seconds pollLimit{300};  // how long an order may take to validate and issue
};

// Publishes and withdraws dns-01 TXT values for "_acme-challenge.NAME".
struct Dns01Board {
  std::function<bool(const std::string& value)> add;
  std::function<void(const std::string& value)> remove;
};

// One challenge to answer while an order is validated.
struct Challenge {
  std::string type;              // "dns-01", "http-01", "tls-alpn-01"
  std::string name;              // the identifier ("*.x" for a wildcard)
  std::string token;
  std::string keyAuthorization;  // token "." thumbprint
};

// Answers challenges: of the types an authorization offers, the first one in `types` is taken.
struct ChallengeBoard {
  std::vector<std::string> types;
  // Publishes the answer; false when it cannot be (too many pending), which fails the order.
  std::function<bool(const Challenge&)> add;
  std::function<void(const Challenge&)> remove;
};

// The client's TLS settings for the directory's host.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const std::string& caRootPath);

class Client {
 public:
  Client(boost::asio::any_io_executor ex, ClientConfig config, Pkey accountKey,
         std::shared_ptr<boost::asio::ssl::context> tls);

  // Orders a certificate for `names` (the first becomes the common name), proving each through dns-01 on
  // `board`, and returns the PEM chain (leaf first) issued for `certKey`.
  boost::asio::awaitable<base::Result<std::string>> ObtainDns01(std::vector<std::string> names, EVP_PKEY* certKey,
                                                                Dns01Board board);
  // The same with the challenges `board` answers.
  boost::asio::awaitable<base::Result<std::string>> Obtain(std::vector<std::string> names, EVP_PKEY* certKey,
                                                           ChallengeBoard board);

  struct Reply {
    unsigned status = 0;
    std::string body;
    std::string contentType;
    std::string location;
    std::string retryAfter;
  };

 private:
  enum class Method { kGet, kHead, kPost };
  boost::asio::awaitable<base::Result<Reply>> request(Method method, const std::string& url, std::string body,
                                                      const char* accept);
  boost::asio::awaitable<base::Result<void>> ensureDirectory();
  boost::asio::awaitable<base::Result<void>> ensureNonce();
  boost::asio::awaitable<base::Result<void>> ensureAccount();
  // A signed POST; `payload` nullopt is a POST-as-GET. Retries a badNonce answer with the fresh nonce.
  boost::asio::awaitable<base::Result<Reply>> post(const std::string& url, std::optional<std::string> payload,
                                                   const char* accept = nullptr);
  // POST-as-GET of `url` until its "status" leaves the `waiting` ones, following Retry-After.
  boost::asio::awaitable<base::Result<Reply>> pollStatus(const std::string& url, std::vector<std::string> waiting,
                                                         std::chrono::steady_clock::time_point limit);

  boost::asio::any_io_executor ex_;
  ClientConfig config_;
  Pkey accountKey_;
  std::string thumbprint_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::string newNonceUrl_, newAccountUrl_, newOrderUrl_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace sshtunnel::acme
