/*
 * Builds TLS server contexts in two stages: the overload without arguments sets protocol versions,
 * ciphers and ALPN, and the other two call it first, then load a certificate chain and its key
 * from files or memory. A failed step returns an error in place of the half-configured context.
 * Each success yields a new context, shared with no other call.
 */
#include "http/tls_context.h"

#include <openssl/ssl.h>

#include <cstring>

namespace sshtunnel::http {
namespace {

namespace asio = boost::asio;

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Picks "http/1.1" from the client's ALPN list; without it the connection goes on without ALPN.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  // Each entry is a length byte and that many bytes of name: for "h2" then "http/1.1", i goes from
  // 0 to 3 and the match's text starts at 4.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    // A length running past the list ends the scan before memcmp could read beyond inlen.
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> ServerTlsContext() {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // OpenSSL skips names it does not know, so this fails only when none is left.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return base::Error("TLS: no usable cipher suites");
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  return tls;
}

base::Result<std::shared_ptr<asio::ssl::context>> ServerTlsContext(const std::string& certPath,
                                                                   const std::string& keyPath) {
  auto tls = ServerTlsContext();
  if (!tls) return tls;
  boost::system::error_code ec;
  (*tls)->use_certificate_chain_file(certPath, ec);
  if (ec) return base::Error("open " + certPath + ": " + ec.message(), ec);
  (*tls)->use_private_key_file(keyPath, asio::ssl::context::pem, ec);
  // With the chain already loaded, OpenSSL also rejects a key of the same type that does not match
  // the certificate, reported here under the key's path.
  if (ec) return base::Error("open " + keyPath + ": " + ec.message(), ec);
  return tls;
}

base::Result<std::shared_ptr<asio::ssl::context>> ServerTlsContextPem(std::string_view chainPem,
                                                                      std::string_view keyPem) {
  auto tls = ServerTlsContext();
  if (!tls) return tls;
  // The lengths are passed explicitly, so the PEM views need no terminating null.
  boost::system::error_code ec;
  (*tls)->use_certificate_chain(asio::buffer(chainPem.data(), chainPem.size()), ec);
  if (ec) return base::Error("TLS certificate chain: " + ec.message(), ec);
  (*tls)->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), asio::ssl::context::pem, ec);
  if (ec) return base::Error("TLS private key: " + ec.message(), ec);
  return tls;
}

}  // namespace sshtunnel::http
