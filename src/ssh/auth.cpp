/*
 * Decides an SSH client's public-key login and drives that decision over a Transport.
 * authenticate() answers one service request, then hands each USERAUTH_REQUEST payload to
 * Authenticator::handle(), which parses it, applies the limits, asks the callback through check()
 * and returns a Step: what to send, or why to disconnect. The failure and request counters and the
 * cached callback answers last as long as the Authenticator, so one object belongs to one
 * connection. The accepted user, permissions and key are stored just before a success Step is
 * returned.
 */
#include "ssh/auth.h"

#include "ssh/messages.h"
#include "ssh/wire.h"

#include <algorithm>

namespace ssh {
namespace {

constexpr std::string_view kPublicKeyMethod = "publickey";

// The false is the partial-success flag: one accepted key completes the login, so there is no
// half-finished state to report. The list tells the client which method it may go on with.
std::string failure_payload() {
  std::string out;
  wire::Writer w(out);
  w.byte(msg::kUserauthFailure);
  w.name_list(kPublicKeyMethod);
  w.boolean(false);
  return out;
}

}  // namespace

base::Result<UserauthRequest> parse_userauth_request(std::string_view payload) {
  wire::Reader r(payload);
  auto type = r.byte();
  if (!type || *type != msg::kUserauthRequest) return base::Error("not a userauth request");
  UserauthRequest req;
  auto user = r.string();
  auto service = r.string();
  auto method = r.string();
  if (!user || !service || !method) return base::Error("malformed userauth request");
  req.user = *user;
  req.service = *service;
  req.method = *method;
  if (req.method != kPublicKeyMethod) return req;  // other methods' fields are never looked at
  auto has_signature = r.boolean();
  auto algorithm = r.string();
  auto blob = r.string();
  if (!has_signature || !algorithm || !blob) return base::Error("malformed publickey request");
  req.has_signature = *has_signature;
  req.algorithm = *algorithm;
  req.key_blob = *blob;
  if (req.has_signature) {
    auto sig = r.string();
    if (!sig) return base::Error("malformed publickey request");
    req.signature = *sig;
  }
  // With has_signature false, a signature sent anyway is still unread here and makes the request
  // malformed.
  if (!r.empty()) return base::Error("trailing bytes after publickey request");
  return req;
}

base::Result<std::string_view> parse_service_request(std::string_view payload) {
  wire::Reader r(payload);
  auto type = r.byte();
  auto name = r.string();
  if (!type || *type != msg::kServiceRequest || !name || !r.empty()) return base::Error("malformed service request");
  return *name;
}

std::string userauth_signed_data(std::string_view session_id, const UserauthRequest& request) {
  std::string out;
  // Six 4-byte length prefixes, the message byte, the boolean and the 9 letters of "publickey"
  // make 35 bytes, so the 64 spare ones avoid a reallocation.
  out.reserve(session_id.size() + request.user.size() + request.service.size() + request.algorithm.size() +
              request.key_blob.size() + 64);
  wire::Writer w(out);
  w.string(session_id);
  w.byte(msg::kUserauthRequest);
  w.string(request.user);
  w.string(request.service);
  // Method and flag are constants: handle() calls this only once the request's method has matched
  // and has_signature is true, so the bytes equal those the client signed.
  w.string(kPublicKeyMethod);
  w.boolean(true);
  w.string(request.algorithm);
  w.string(request.key_blob);
  return out;
}

Authenticator::Authenticator(PublicKeyCallback callback, int max_tries, ConnMetadata metadata)
    : callback_(std::move(callback)), max_tries_(max_tries), metadata_(std::move(metadata)) {}

// With max_tries_ 3, the first two failures are answered with the list of methods and the third
// disconnects.
Authenticator::Step Authenticator::failure() {
  Step s;
  // Every failed request counts, "none" probes included, so a client cannot try keys without end.
  if (++failures_ >= max_tries_) {
    s.outcome = Step::Outcome::disconnect;
    s.disconnect_reason = disconnect::kNoMoreAuthMethodsAvailable;
    s.disconnect_text = std::string(kTooManyAuthFailures);
    return s;
  }
  s.reply = failure_payload();
  return s;
}

// The reference points into cache_ or at uncached_, so it is valid only until the next call, which
// may reallocate the one or overwrite the other.
const base::Result<Permissions>& Authenticator::check(std::string_view user, const PublicKey& key) {
  // Length-prefixed, so no (user, key) pair can be spelled like another: with a plain separator a user
  // name ending in part of a chosen key blob would collide with the victim key's cached acceptance.
  std::string id;
  // The 8 covers the two uint32 length prefixes.
  id.reserve(8 + user.size() + key.blob().size());
  wire::Writer w(id);
  w.string(user);
  w.string(key.blob());
  for (const auto& entry : cache_) {
    if (entry.first == id) return entry.second;
  }
  metadata_.user.assign(user);
  // Calling an empty std::function would throw, so a missing callback refuses every key instead.
  auto answer = callback_ ? callback_(metadata_, key) : base::Result<Permissions>(base::Error("no key accepted"));
  // Refusals are kept as well as acceptances. Once 16 answers are held, a new pair goes to
  // uncached_ and the callback is asked again each time it comes back.
  if (cache_.size() < kMaxCached) {
    cache_.emplace_back(std::move(id), std::move(answer));
    return cache_.back().second;
  }
  uncached_ = std::move(answer);
  return uncached_;
}

// A malformed payload, an overlong name or a wrong service ends the connection at once. What a
// client may recover from, such as another method or a refused key, goes through failure() and
// lets it try again until the count runs out.
Authenticator::Step Authenticator::handle(std::string_view payload) {
  auto req = parse_userauth_request(payload);
  if (!req) {
    Step s;
    s.outcome = Step::Outcome::disconnect;
    s.disconnect_reason = disconnect::kProtocolError;
    s.disconnect_text = req.error().message();
    return s;
  }
  if (req->user.size() > kMaxUserNameLength) {
    Step s;
    s.outcome = Step::Outcome::disconnect;
    s.disconnect_reason = disconnect::kIllegalUserName;
    s.disconnect_text = "user name too long";
    return s;
  }
  if (req->service != kConnectionService) {
    Step s;
    s.outcome = Step::Outcome::disconnect;
    s.disconnect_reason = disconnect::kServiceNotAvailable;
    s.disconnect_text = "service not available";
    return s;
  }
  // Every request counts towards a total cap, queries included: a client that only ever asks "would this
  // key do?" must not keep its handshake slot for ever.
  if (++requests_ > kMaxAuthRequestsFactor * max_tries_) {
    // With max_tries_ 64, requests 1 to 256 go on and the 257th disconnects.
    Step s;
    s.outcome = Step::Outcome::disconnect;
    s.disconnect_reason = disconnect::kNoMoreAuthMethodsAvailable;
    s.disconnect_text = std::string(kTooManyAuthFailures);
    return s;
  }
  if (req->method != kPublicKeyMethod) return failure();
  // No account name holds a NUL byte.
  if (req->user.find('\0') != std::string_view::npos) return failure();

  // Security-key and certificate types, and anything else we cannot parse, are refused like a wrong key:
  // the client may go on with another one.
  auto key = PublicKey::parse_blob(req->key_blob);
  // Refused here, a key costs neither a callback nor a signature check.
  if (!key || !key->usual_verify_cost()) return failure();
  const auto algorithms = signature_algorithms_for(key->type());
  // The algorithm name is the client's choice and is later passed to verify(), so it must be one
  // listed for the key's own type.
  if (std::find(algorithms.begin(), algorithms.end(), req->algorithm) == algorithms.end()) return failure();

  // Asked before any signature is checked, because a query needs the answer too. Acceptance here
  // does not mean that the client holds the private key.
  const auto& answer = check(req->user, *key);
  if (!answer) return failure();

  Step s;
  // A query: echoing algorithm and key blob tells the client which key to sign with. It raises
  // requests_ but not failures_.
  if (!req->has_signature) {
    wire::Writer w(s.reply);
    w.byte(msg::kUserauthPkOk);
    w.string(req->algorithm);
    w.string(req->key_blob);
    return s;
  }
  // The signed data starts with this connection's session id, so a signature made for another
  // session does not verify.
  if (!key->verify(req->algorithm, userauth_signed_data(metadata_.session_id, *req), req->signature)) {
    return failure();
  }
  // Copied, since the request's views end with the payload. Nothing above this point touches these
  // three members, so a failed attempt leaves no trace in them.
  user_.assign(req->user);
  permissions_ = *answer;
  key_ = *key;
  s.outcome = Step::Outcome::success;
  s.reply.push_back(static_cast<char>(msg::kUserauthSuccess));
  return s;
}

// Where the client breaks the protocol or runs out of tries, a disconnect is sent before the error
// is returned; a failed read or send returns its error directly.
asio::awaitable<base::Result<void>> authenticate(Transport& transport, Authenticator& authenticator) {
  auto first = co_await transport.read();
  if (!first) co_return first.error();
  if (first->type != msg::kServiceRequest) {
    co_await transport.disconnect(disconnect::kProtocolError, "expected a service request");
    co_return base::Error("protocol error: expected a service request");
  }
  auto service = parse_service_request(first->payload);
  if (!service) {
    co_await transport.disconnect(disconnect::kProtocolError, service.error().message());
    co_return service.error();
  }
  if (*service != kUserauthService) {
    co_await transport.disconnect(disconnect::kServiceNotAvailable, "service not available");
    co_return base::Error("client requested an unknown service");
  }
  std::string accept;
  wire::Writer w(accept);
  w.byte(msg::kServiceAccept);
  w.string(kUserauthService);
  if (auto sent = co_await transport.send(accept); !sent) co_return sent.error();

  for (;;) {
    // handle() copies what it keeps, so the payload need last only for this round.
    auto m = co_await transport.read();
    if (!m) co_return m.error();
    if (m->type != msg::kUserauthRequest) {
      co_await transport.disconnect(disconnect::kProtocolError, "unexpected message during authentication");
      co_return base::Error("protocol error: unexpected message during authentication");
    }
    auto step = authenticator.handle(m->payload);
    switch (step.outcome) {
      case Authenticator::Step::Outcome::disconnect:
        co_await transport.disconnect(step.disconnect_reason, step.disconnect_text);
        co_return base::Error("authentication: " + step.disconnect_text);
      case Authenticator::Step::Outcome::reply:
      case Authenticator::Step::Outcome::success: {
        // Success is sent before returning, so the caller goes on only after USERAUTH_SUCCESS was
        // handed to the transport.
        auto sent = co_await transport.send(step.reply);
        if (!sent) co_return sent.error();
        if (step.outcome == Authenticator::Step::Outcome::success) co_return base::Result<void>();
        break;
      }
    }
  }
}

}  // namespace ssh
