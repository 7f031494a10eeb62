/*
 * Picks the TLS context for each connection during its handshake and keeps the set it picks from.
 * Front() installs two OpenSSL callbacks on the listener's context: onClientHello runs first and
 * switches to a challenge context, pauses the handshake or lets it go on, and onServerName then
 * switches to what choose() finds. entries_ owns the obtained contexts and byName_ points into it,
 * so the two change together under mu_, which also guards challenges_. Hold() waits by the same
 * choose() rule that the resumed handshake will apply.
 */
#include "sshtunnel/acme/cert_store.h"

#include "http/tls_context.h"
#include "sshtunnel/acme/crypto.h"

#include "async/task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace sshtunnel::acme {
namespace {

constexpr unsigned char kAcmeTls[] = {'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
constexpr std::size_t kMaxName = 253;

// OpenSSL calls this when the SSL object is freed, so the name lives as long as its connection.
// For a connection that was not paused the pointer is null, which delete accepts.
void freeName(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

// Where a paused handshake keeps the name it waits for.
int heldNameIndex() {
  // The static registers the slot once for the process, so the callback that stores a name and the
  // Hold() that reads it use the same index.
  static const int index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, freeName);
  return index;
}

std::string lowered(const unsigned char* p, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s) {
    // Folds ASCII letters only, independent of the locale; choose() folds the same way, so its
    // lookups meet the indexed names.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The host name of the client hello's server_name extension (lower case), or "" (none or malformed).
std::string helloName(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  // This OpenSSL call works only inside the client-hello callback, so this helper must be called
  // from there.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) != 1 || n < 2) return {};
  // A two-byte list length, then entries of one type byte, two length bytes and the name. A 4-byte
  // name makes an entry of 7, so the list length is 7 and n is 9; any other total is refused.
  std::size_t listLen = (std::size_t{p[0]} << 8) | p[1];
  if (listLen + 2 != n) return {};
  for (std::size_t at = 2; at + 3 <= n;) {
    const unsigned type = p[at];
    const std::size_t len = (std::size_t{p[at + 1]} << 8) | p[at + 2];
    at += 3;
    if (at + len > n) return {};
    if (type == TLSEXT_NAMETYPE_host_name) {
      if (len == 0 || len > kMaxName || std::memchr(p + at, 0, len)) return {};
      return lowered(p + at, len);
    }
    at += len;
  }
  return {};
}

// Whether the client's ALPN list is exactly "acme-tls/1".
bool offersOnlyAcmeTls(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) != 1) return false;
  // The extension must be 13 bytes: a list length of 11 in two bytes, a name length of 10, then
  // the 10 bytes of the name. A second protocol in the list would make it longer and fail the
  // test.
  return n == 3 + sizeof kAcmeTls && p[0] == 0 && p[1] == 1 + sizeof kAcmeTls && p[2] == sizeof kAcmeTls &&
         std::memcmp(p + 3, kAcmeTls, sizeof kAcmeTls) == 0;
}

int selectAcmeTls(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                  void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // An entry that claims more bytes than the list has left ends the search, and the handshake
    // then fails below. This test must come before the memcmp, which reads len bytes.
    if (i + 1 + len > inlen) break;
    if (len == sizeof kAcmeTls && std::memcmp(in + i + 1, kAcmeTls, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The DNS names of a certificate's subjectAltName, lower case.
std::vector<std::string> dnsNames(X509* leaf) {
  std::vector<std::string> names;
  if (!leaf) return names;
  // Null when the certificate has no such extension; the stack then counts as having no elements
  // and freeing it does nothing. Otherwise the list is owned here and freed below.
  auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = n->d.dNSName;
    if (dns->length > 0 && static_cast<std::size_t>(dns->length) <= kMaxName) {
      names.push_back(lowered(dns->data, static_cast<std::size_t>(dns->length)));
    }
  }
  GENERAL_NAMES_free(alt);
  return names;
}

constexpr std::string_view kWildcardPrefix = "*.";

}  // namespace

CertStore::CertStore(Context fixed) : fixed_(std::move(fixed)) {
  // The leaf is borrowed from the context, which fixed_ keeps alive. It stays null when that
  // context holds no certificate, and choose() then passes over the operator's context.
  if (fixed_) fixedLeaf_ = SSL_CTX_get0_certificate(fixed_->native_handle());
}

base::Result<CertStore::Context> CertStore::Front() {
  if (!front_) {
    if (fixed_) {
      front_ = fixed_;
    } else {
      // This context has no certificate to present, so onServerName must either move the
      // connection to another context or refuse it.
      auto bare = http::ServerTlsContext();
      if (!bare) return bare.error();
      front_ = std::move(*bare);
    }
    SSL_CTX_set_tlsext_servername_callback(front_->native_handle(), &CertStore::onServerName);
    SSL_CTX_set_tlsext_servername_arg(front_->native_handle(), this);
    SSL_CTX_set_client_hello_cb(front_->native_handle(), &CertStore::onClientHello, this);
  }
  return front_;
}

void CertStore::Put(const std::string& key, Context context, std::chrono::system_clock::time_point notAfter) {
  // The names are read before the lock is taken, so handshakes do not wait for the parsing.
  std::vector<std::string> names = dnsNames(SSL_CTX_get0_certificate(context->native_handle()));
  Entry entry{std::move(context), notAfter, std::move(names)};
  Context old;  // released after the lock
  // Locals are destroyed in reverse order, so `old` has to stay declared above the lock for its
  // context to be freed outside it.
  std::lock_guard lock(mu_);
  auto [it, added] = entries_.try_emplace(key);
  if (!added) {
    // Must come before the entry is overwritten: unindex() finds the index pairs through the old
    // names.
    unindex(it->second);
    old = std::move(it->second.context);
  }
  it->second = std::move(entry);
  // The index keeps raw pointers to the entries. That works because std::map does not move its
  // elements; a container that does would leave them dangling.
  for (const auto& name : it->second.names) byName_.emplace(name, &it->second);
}

void CertStore::unindex(const Entry& entry) {
  for (const auto& name : entry.names) {
    // Several certificates may share a name, so only the pair that points at this entry goes. A
    // name listed twice in one certificate was indexed twice, and each pass of the outer loop
    // removes one of its pairs.
    auto [from, to] = byName_.equal_range(name);
    for (auto at = from; at != to; ++at) {
      if (at->second == &entry) {
        byName_.erase(at);
        break;
      }
    }
  }
}

// Equal names keep their insertion order, so the certificate indexed first wins until it ends. One
// whose end is exactly `now` already counts as ended.
const CertStore::Entry* CertStore::find(std::string_view name, std::chrono::system_clock::time_point now) const {
  auto [from, to] = byName_.equal_range(name);
  for (auto at = from; at != to; ++at) {
    if (at->second->notAfter > now) return at->second;
  }
  return nullptr;
}

SSL_CTX* CertStore::choose(std::string_view name, std::chrono::system_clock::time_point now) const {
  if (name.empty()) {
    if (fixedLeaf_) return fixed_->native_handle();
    // Keys are sorted, so those starting with "*." stand next to each other: lower_bound finds the
    // first, and the loop stops at the first key without the prefix.
    for (auto it = entries_.lower_bound(kWildcardPrefix);
         it != entries_.end() && it->first.starts_with(kWildcardPrefix); ++it) {
      if (it->second.notAfter > now) return it->second.context->native_handle();
    }
    return nullptr;
  }
  if (fixedLeaf_ && Covers(fixedLeaf_, name)) return fixed_->native_handle();
  // A '*' sent by the client would match the index key of a wildcard certificate literally, so it
  // is refused before the lookup. The length test keeps the copy below within buf.
  if (name.size() > kMaxName || name.find('*') != std::string_view::npos) return nullptr;
  char buf[kMaxName + 2];
  buf[0] = '*';
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buf[i + 1] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view exact(buf + 1, name.size());
  if (const Entry* e = find(exact, now)) return e->context->native_handle();
  // "*.PARENT" covers one label more, as clients match wildcards.
  const auto dot = exact.find('.');
  if (dot == 0 || dot == std::string_view::npos) return nullptr;
  buf[dot] = '*';
  if (const Entry* e = find(std::string_view(buf + dot, exact.size() - dot + 1), now)) {
    return e->context->native_handle();
  }
  return nullptr;
}

// The lock is gone on return and the pointer carries no reference, so a later Put() or Drop() may
// free the context. Hold() only compares it with null; onServerName calls choose() under a lock of
// its own.
SSL_CTX* CertStore::Pick(std::string_view name, std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  return choose(name, now);
}

void CertStore::Drop(const std::string& key) {
  Context old;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The index pairs have to go before the entry is erased, or byName_ would point at freed memory.
  unindex(it->second);
  old = std::move(it->second.context);
  entries_.erase(it);
}

bool CertStore::FixedCovers(std::string_view name) const { return fixedLeaf_ && Covers(fixedLeaf_, name); }

void CertStore::PutChallenge(const std::string& name, Context context) {
  // Set before the context enters challenges_, so a handshake cannot reach it without the protocol
  // choice in place.
  SSL_CTX_set_alpn_select_cb(context->native_handle(), selectAcmeTls, nullptr);
  Context old;  // released after the lock
  std::lock_guard lock(mu_);
  auto& slot = challenges_[name];
  old = std::move(slot);
  slot = std::move(context);
}

void CertStore::DropChallenge(const std::string& name) {
  Context old;
  std::lock_guard lock(mu_);
  if (auto it = challenges_.find(name); it != challenges_.end()) {
    old = std::move(it->second);
    challenges_.erase(it);
  }
}

int CertStore::onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<CertStore*>(arg);
  if (offersOnlyAcmeTls(ssl)) {
    const std::string name = helloName(ssl);
    // Held until SSL_set_SSL_CTX has taken the connection's own reference, so DropChallenge()
    // cannot free the context in between.
    std::lock_guard lock(self->mu_);
    auto it = self->challenges_.find(name);
    if (it == self->challenges_.end()) {
      *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // The servername callback leaves a connection that is no longer on the front context alone.
    SSL_set_SSL_CTX(ssl, it->second->native_handle());
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  // OpenSSL runs this callback again when a paused handshake resumes. A name already stored means
  // the connection has had its wait, so it goes on instead of pausing a second time.
  if (!self->pending_ || SSL_get_ex_data(ssl, heldNameIndex()) != nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  std::string name = helloName(ssl);
  if (name.empty()) return SSL_CLIENT_HELLO_SUCCESS;
  {
    // The lock covers this lookup alone. pending_ is called after it is released, so that function
    // may use the store without deadlocking on mu_.
    std::lock_guard lock(self->mu_);
    if (self->choose(name, std::chrono::system_clock::now()) != nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  }
  if (!self->pending_(name)) return SSL_CLIENT_HELLO_SUCCESS;
  auto* held = new std::string(std::move(name));
  // On success the SSL object owns the string and freeName deletes it. On failure it is deleted
  // here and the handshake goes on without a pause.
  if (SSL_set_ex_data(ssl, heldNameIndex(), held) != 1) {
    delete held;
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  return SSL_CLIENT_HELLO_RETRY;
}

boost::asio::awaitable<void> CertStore::Hold(SSL* ssl, std::chrono::milliseconds limit) const {
  // Null when this handshake was not paused by the callback, and there is then nothing to wait
  // for. The string belongs to `ssl`, which must stay alive for the whole wait.
  const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, heldNameIndex()));
  if (!name || !pending_) co_return;
  // Orders finish in seconds at most; a short poll keeps this free of any tie between the order's task and
  // the connections waiting for it.
  constexpr std::chrono::milliseconds kStep{100};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  // Ends at whichever comes first: the limit, a context that fits the name, or the order no longer
  // being pending, as after a failed order.
  while (std::chrono::steady_clock::now() < until && Pick(*name, std::chrono::system_clock::now()) == nullptr &&
         pending_(*name)) {
    timer.expires_after(kStep);
    auto [ec] = co_await timer.async_wait(async::use_tuple);
    if (ec) co_return;
  }
}

int CertStore::onServerName(SSL* ssl, int* alert, void* arg) {
  const auto* self = static_cast<const CertStore*>(arg);
  if (SSL_get_SSL_CTX(ssl) != self->front_->native_handle()) return SSL_TLSEXT_ERR_OK;  // a challenge's
  const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // The lock is held until the connection has taken its reference: a renewal may replace the entry.
  std::lock_guard lock(self->mu_);
  SSL_CTX* chosen = self->choose(sent ? sent : "", std::chrono::system_clock::now());
  if (!chosen) {
    // A name nothing covers still gets the operator's certificate, as without automatic certificates.
    if (self->fixedLeaf_) return SSL_TLSEXT_ERR_OK;
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // With an operator's certificate, front_ and fixed_ are the same context, so a connection that
  // chose it is already in place.
  if (chosen != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, chosen);
  return SSL_TLSEXT_ERR_OK;
}

std::int64_t CertStore::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::int64_t>(entries_.size());
}

std::chrono::system_clock::time_point CertStore::EarliestExpiry() const {
  std::lock_guard lock(mu_);
  std::chrono::system_clock::time_point earliest{};
  for (const auto& [key, e] : entries_) {
    // The zero time point stands for "nothing seen yet" here and is also the answer for an empty
    // store.
    if (earliest == std::chrono::system_clock::time_point{} || e.notAfter < earliest) earliest = e.notAfter;
  }
  return earliest;
}

}  // namespace sshtunnel::acme
