#include "sshtunnel/acme/cert_store.h"

#include "http/tls_context.h"
#include "sshtunnel/acme/crypto.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace sshtunnel::acme {

CertStore::CertStore(Context fixed) : fixed_(std::move(fixed)) {
  if (fixed_) fixedLeaf_ = SSL_CTX_get0_certificate(fixed_->native_handle());
}

base::Result<CertStore::Context> CertStore::Front() {
  if (!front_) {
    if (fixed_) {
      front_ = fixed_;
    } else {
      auto bare = http::ServerTlsContext();
      if (!bare) return bare.error();
      front_ = std::move(*bare);
    }
    SSL_CTX_set_tlsext_servername_callback(front_->native_handle(), &CertStore::onServerName);
    SSL_CTX_set_tlsext_servername_arg(front_->native_handle(), this);
  }
  return front_;
}

void CertStore::Put(const std::string& key, Context context, std::chrono::system_clock::time_point notAfter) {
  Entry entry{key, std::move(context), nullptr, notAfter};
  entry.leaf = SSL_CTX_get0_certificate(entry.context->native_handle());
  Context old;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it != entries_.end()) {
    old = std::move(it->context);
    *it = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
}

SSL_CTX* CertStore::choose(std::string_view name, std::chrono::system_clock::time_point now) const {
  if (fixedLeaf_ && (name.empty() || Covers(fixedLeaf_, name))) return fixed_->native_handle();
  for (const auto& e : entries_) {
    if (e.notAfter > now && e.leaf && (name.empty() || Covers(e.leaf, name))) return e.context->native_handle();
  }
  return nullptr;
}

SSL_CTX* CertStore::Pick(std::string_view name, std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  return choose(name, now);
}

int CertStore::onServerName(SSL* ssl, int* alert, void* arg) {
  const auto* self = static_cast<const CertStore*>(arg);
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
  for (const auto& e : entries_) {
    if (earliest == std::chrono::system_clock::time_point{} || e.notAfter < earliest) earliest = e.notAfter;
  }
  return earliest;
}

}  // namespace sshtunnel::acme
