// SSH user authentication, server side (RFC 4252), public-key method only (RFC 4252 7, RFC 8332 for RSA).
//
// The decision logic (Authenticator) is synchronous and works on message payloads, so it can be tested and
// fuzzed without a connection; authenticate() drives it over a Transport.
#pragma once

#include "base/error.h"
#include "ssh/keys.h"
#include "ssh/transport.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ssh {

// What an accepted key grants; the extensions travel with the authenticated connection.
struct Permissions {
  std::map<std::string, std::string> extensions;
};

// What the public-key callback knows about the connection asking.
struct ConnMetadata {
  std::string user;
  std::string client_version;
  std::string server_version;
  std::string session_id;
  std::string remote_address;
  std::string local_address;
};

// Accepts a key (the client must still prove it holds the private key) or refuses it with a reason.
using PublicKeyCallback = std::function<base::Result<Permissions>(const ConnMetadata&, const PublicKey&)>;

inline constexpr int kDefaultMaxAuthTries = 64;
// User names longer than this are refused with SSH_DISCONNECT_ILLEGAL_USER_NAME: the name is kept for the
// connection's life, and no real account name comes close.
inline constexpr std::size_t kMaxUserNameLength = 1024;

inline constexpr std::string_view kUserauthService = "ssh-userauth";
inline constexpr std::string_view kConnectionService = "ssh-connection";
inline constexpr std::string_view kTooManyAuthFailures = "too many authentication failures";

// SSH_MSG_USERAUTH_REQUEST. The publickey fields are filled only for that method. Views into the payload.
struct UserauthRequest {
  std::string_view user;
  std::string_view service;
  std::string_view method;
  bool has_signature = false;
  std::string_view algorithm;
  std::string_view key_blob;
  std::string_view signature;
};
base::Result<UserauthRequest> parse_userauth_request(std::string_view payload);
// SSH_MSG_SERVICE_REQUEST: the service name.
base::Result<std::string_view> parse_service_request(std::string_view payload);

// What a publickey signature covers: string session id, byte 50, string user, string service,
// string "publickey", bool true, string algorithm, string key blob.
std::string userauth_signed_data(std::string_view session_id, const UserauthRequest& request);

class Authenticator {
 public:
  // metadata: everything but the user, which each request supplies.
  Authenticator(PublicKeyCallback callback, int max_tries, ConnMetadata metadata);

  struct Step {
    enum class Outcome { reply, success, disconnect };
    Outcome outcome = Outcome::reply;
    std::string reply;  // payload to send (for success: USERAUTH_SUCCESS)
    std::uint32_t disconnect_reason = 0;
    std::string disconnect_text;
  };
  // One SSH_MSG_USERAUTH_REQUEST payload.
  Step handle(std::string_view payload);

  int failures() const { return failures_; }
  // Valid after success.
  const std::string& user() const { return user_; }
  const Permissions& permissions() const { return permissions_; }
  const PublicKey& key() const { return key_; }

 private:
  Step failure();
  // The callback's answer for this user and key, asked once per pair.
  const base::Result<Permissions>& check(std::string_view user, const PublicKey& key);

  PublicKeyCallback callback_;
  int max_tries_;
  ConnMetadata metadata_;
  int failures_ = 0;
  int requests_ = 0;
  static constexpr int kMaxAuthRequestsFactor = 4;
  // Small on purpose: a client gets a handful of distinct keys checked before answers stop being kept.
  static constexpr std::size_t kMaxCached = 16;
  std::vector<std::pair<std::string, base::Result<Permissions>>> cache_;  // key: string(user) string(blob)
  base::Result<Permissions> uncached_{Permissions{}};
  std::string user_;
  Permissions permissions_;
  PublicKey key_;
};

// Runs the "ssh-userauth" service on a transport whose first key exchange is done: answers the service
// request, then authentication requests until one succeeds (true) or the client is disconnected (error).
asio::awaitable<base::Result<void>> authenticate(Transport& transport, Authenticator& authenticator);

}  // namespace ssh
