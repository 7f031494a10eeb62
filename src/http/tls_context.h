// The TLS settings of every HTTPS listener: TLS 1.2 and 1.3 only; for 1.2, forward-secret AEAD suites
// (ECDHE with AES-GCM or ChaCha20-Poly1305) in the server's order; ALPN answers "http/1.1" when the client
// offers it. TLS 1.3 keeps OpenSSL's suites.
#pragma once

#include "base/error.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace sshtunnel::http {

// A server context with the certificate chain and private key of the two PEM files; an error names the
// file that failed.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsContext(const std::string& certPath,
                                                                          const std::string& keyPath);

// The same settings without a certificate, for a listener whose certificate is chosen per connection by
// its servername callback.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsContext();

// A server context with a certificate chain and private key held in memory as PEM text.
base::Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsContextPem(std::string_view chainPem,
                                                                             std::string_view keyPem);

}  // namespace sshtunnel::http
