// A small blocking SSH client and an in-process server for transport and authentication tests.
//
// The server runs ssh::handshake() on its own thread over one end of a socketpair; the test drives the
// other end byte by byte with TestClient, so it can send exactly the malformed or out-of-order packets a
// real client never would, and read exactly what the server answers.
#pragma once

#include "async/socket_stream.h"
#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/keys.h"
#include "ssh/messages.h"
#include "ssh/server.h"
#include "ssh/wire.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ssh::testing {

namespace asio = boost::asio;

inline std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

// A PEM private key made with OpenSSL directly: "RSA" (bits) or "EC" (curve).
inline PrivateKey make_key(const char* type, const char* param = nullptr) {
  if (std::string_view(type) == "ED25519") return PrivateKey::generate_ed25519().value();
  EVP_PKEY* pkey = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  return PrivateKey::parse(pem).value();
}

inline KexInit default_client_kexinit() {
  KexInit k;
  k.kex = {"curve25519-sha256", "ext-info-c", std::string(kStrictKexClient)};
  k.host_key = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};
  k.cipher_c2s = k.cipher_s2c = {"aes128-gcm@openssh.com"};
  k.mac_c2s = k.mac_s2c = {"hmac-sha2-256"};
  k.compression_c2s = k.compression_s2c = {"none"};
  return k;
}

// The client's ephemeral key agreement, with OpenSSL directly.
class ClientAgreement {
 public:
  explicit ClientAgreement(const KexMethod& m) : method_(m) {
    switch (m.group) {
      case KexGroup::x25519:
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        break;
      case KexGroup::nistp256:
      case KexGroup::nistp384:
      case KexGroup::nistp521:
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve());
        break;
      case KexGroup::modp2048:
      case KexGroup::modp4096: {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY_keygen_init(ctx);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve()), 0),
            OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(ctx, params);
        EVP_PKEY_generate(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
        break;
      }
    }
  }
  ~ClientAgreement() { EVP_PKEY_free(key_); }

  // Q_C octets, or the magnitude of e.
  std::string public_value() const {
    if (method_.group == KexGroup::x25519) {
      unsigned char pub[32];
      std::size_t len = 32;
      EVP_PKEY_get_raw_public_key(key_, pub, &len);
      return std::string(reinterpret_cast<char*>(pub), len);
    }
    if (method_.dh) {
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_PUB_KEY, &e);
      std::string out(static_cast<std::size_t>(BN_num_bytes(e)), '\0');
      BN_bn2bin(e, reinterpret_cast<unsigned char*>(out.data()));
      BN_free(e);
      return out;
    }
    unsigned char pub[200];
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &len);
    return std::string(reinterpret_cast<char*>(pub), len);
  }

  // K as an mpint, from the server's public value.
  std::string shared_secret(std::string_view server_public) const {
    EVP_PKEY* peer = nullptr;
    if (method_.group == KexGroup::x25519) {
      peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(server_public.data()),
                                         server_public.size());
    } else {
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve(), 0);
      BIGNUM* f = nullptr;
      if (method_.dh) {
        f = BN_bin2bn(reinterpret_cast<const unsigned char*>(server_public.data()),
                      static_cast<int>(server_public.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, f);
      } else {
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, server_public.data(), server_public.size());
      }
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, method_.dh ? "DH" : "EC", nullptr);
      EVP_PKEY_fromdata_init(fctx);
      EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
      EVP_PKEY_CTX_free(fctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
      BN_free(f);
    }
    std::string secret;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    std::size_t len = 0;
    if (peer && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
        EVP_PKEY_derive(ctx, nullptr, &len) > 0) {
      secret.resize(len);
      EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &len);
      secret.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    std::string out;
    wire::Writer(out).mpint(secret);
    return out;
  }

 private:
  const char* curve() const {
    switch (method_.group) {
      case KexGroup::nistp256:
        return "P-256";
      case KexGroup::nistp384:
        return "P-384";
      case KexGroup::nistp521:
        return "P-521";
      case KexGroup::modp2048:
        return "modp_2048";
      case KexGroup::modp4096:
        return "modp_4096";
      default:
        return "";
    }
  }
  const KexMethod& method_;
  EVP_PKEY* key_ = nullptr;
};

// Blocking client over a raw socket with a receive timeout, so a server that stalls fails the test
// instead of hanging it.
class TestClient {
 public:
  explicit TestClient(int fd) : fd_(fd), sealer_(PacketSealer::none()), opener_(PacketOpener::none()) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TestClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string version = "SSH-2.0-TestClient_1.0";
  KexInit kexinit = default_client_kexinit();
  std::string session_id;
  std::string server_version;
  std::string server_kexinit;
  std::string ext_info;  // payload of the server's EXT_INFO, if one came
  Negotiated negotiated;
  std::uint32_t send_seq = 0;
  std::uint32_t recv_seq = 0;
  int kex_done = 0;
  std::string error;  // why the last failed call failed

  // A signal (a fuzzer's timer, say) interrupts a blocking call without anything being wrong: retried.
  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Bytes until the peer closes (or the timeout); true when it closed.
  bool read_until_closed() {
    char buf[4096];
    for (;;) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
    }
  }

  // The packet, sealed under the current keys, without sending it.
  std::string seal(std::string_view payload) {
    std::string buf(PacketSealer::header_size() + payload.size() + PacketSealer::kMaxTrailer, '\0');
    std::memcpy(buf.data() + PacketSealer::header_size(), payload.data(), payload.size());
    buf.resize(sealer_->seal(send_seq++, reinterpret_cast<std::uint8_t*>(buf.data()), payload.size()));
    return buf;
  }
  void send(std::string_view payload) { write_raw(seal(payload)); }

  // The next payload; nullopt on end of stream, timeout or a bad packet.
  std::optional<std::string> read_packet() {
    std::string buf(opener_->first_block_size(), '\0');
    if (!read_exact(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size())) return fail("no packet");
    auto len = opener_->packet_length(recv_seq, reinterpret_cast<std::uint8_t*>(buf.data()));
    if (!len) return fail(len.error().message());
    const std::size_t have = buf.size();
    buf.resize(opener_->wire_size(*len));
    if (!read_exact(reinterpret_cast<std::uint8_t*>(buf.data()) + have, buf.size() - have)) {
      return fail("truncated packet");
    }
    auto payload = opener_->open(recv_seq++, reinterpret_cast<std::uint8_t*>(buf.data()), *len);
    if (!payload) return fail(payload.error().message());
    return std::string(reinterpret_cast<char*>(payload->data()), payload->size());
  }

  // The next payload that is not IGNORE/DEBUG/EXT_INFO; answers a server's KEXINIT with a key exchange.
  std::optional<std::string> read_message() {
    for (;;) {
      auto p = read_packet();
      if (!p || p->empty()) return p;
      const auto type = static_cast<std::uint8_t>((*p)[0]);
      if (type == msg::kIgnore || type == msg::kDebug) continue;
      if (type == msg::kExtInfo) {
        ext_info = *p;
        continue;
      }
      if (type == msg::kKexInit) {
        if (!finish_kex(*p, true)) return std::nullopt;
        continue;
      }
      return p;
    }
  }

  // Reads until DISCONNECT and returns its reason code; nullopt if the connection ended without one.
  std::optional<std::uint32_t> read_disconnect() {
    for (;;) {
      auto p = read_packet();
      if (!p) return std::nullopt;
      if (!p->empty() && static_cast<std::uint8_t>((*p)[0]) == msg::kDisconnect) {
        wire::Reader r(std::string_view(*p).substr(1));
        return r.uint32();
      }
    }
  }

  // Our identification line, then the server's.
  bool exchange_versions(std::string_view before_line = "") {
    write_raw(std::string(before_line) + version + "\r\n");
    return read_server_version();
  }
  bool read_server_version() {
    std::string line;
    char c;
    while (line.size() < 256) {
      if (!read_exact(reinterpret_cast<std::uint8_t*>(&c), 1)) return fail("no version line").has_value();
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    server_version = line;
    return true;
  }

  // A whole client-initiated key exchange: our KEXINIT, theirs, the agreement, NEWKEYS both ways.
  bool kex() {
    const std::string ours = kexinit.encode();
    send(ours);
    auto theirs = read_packet();
    if (!theirs || theirs->empty() || static_cast<std::uint8_t>((*theirs)[0]) != msg::kKexInit) {
      return fail("expected the server's KEXINIT").has_value();
    }
    return run_kex(ours, *theirs);
  }
  // The rest of a key exchange once the server's KEXINIT arrived (it started it, or we did).
  bool finish_kex(const std::string& server_kexinit_payload, bool send_ours) {
    const std::string ours = kexinit.encode();
    if (send_ours) send(ours);
    return run_kex(ours, server_kexinit_payload);
  }
  bool run_kex(const std::string& ours, const std::string& theirs) {
    server_kexinit = theirs;
    auto server = KexInit::parse(theirs);
    auto client = KexInit::parse(ours);
    if (!server || !client) return fail("bad KEXINIT").has_value();
    auto n = negotiate(*client, *server);
    if (!n) return fail(n.error().message()).has_value();
    if (kex_done == 0) strict_ = n->strict_kex;
    negotiated = *n;
    const KexMethod* method = find_kex(n->kex);
    ClientAgreement agreement(*method);
    const std::string q_c = agreement.public_value();
    std::string init;
    wire::Writer w(init);
    w.byte(msg::kKexEcdhInit);
    if (method->dh) {
      w.mpint(q_c);
    } else {
      w.string(q_c);
    }
    send(init);
    std::optional<std::string> reply;
    for (;;) {
      reply = read_packet();
      if (!reply || reply->empty()) return fail("no kex reply").has_value();
      // Only the kex messages may come between KEXINIT and NEWKEYS.
      if (!msg::allowed_during_kex(static_cast<std::uint8_t>((*reply)[0]))) {
        return fail("non-kex message during key exchange").has_value();
      }
      if (static_cast<std::uint8_t>((*reply)[0]) == msg::kKexEcdhReply) break;
    }
    wire::Reader r(*reply);
    r.byte();
    auto host_blob = r.string();
    auto q_s = method->dh ? r.mpint() : r.string();
    auto sig = r.string();
    if (!r.ok() || !r.empty()) return fail("malformed kex reply").has_value();
    const std::string k = agreement.shared_secret(*q_s);
    const std::string h = exchange_hash(*method, {version, server_version, ours, theirs, *host_blob, q_c, *q_s, k});
    auto host = PublicKey::parse_blob(*host_blob);
    if (!host || !host->verify(n->host_key, h, *sig)) return fail("bad host key signature").has_value();
    host_key = *host;
    if (session_id.empty()) session_id = h;
    auto keys = derive_session_keys(*n, k, h, session_id).value();
    const MacInfo* mac_c2s = n->mac_c2s.empty() ? nullptr : find_mac(n->mac_c2s);
    const MacInfo* mac_s2c = n->mac_s2c.empty() ? nullptr : find_mac(n->mac_s2c);
    send(std::string(1, static_cast<char>(msg::kNewKeys)));
    sealer_ = PacketSealer::create(*find_cipher(n->cipher_c2s), mac_c2s, keys.key_c2s, keys.iv_c2s, keys.mac_c2s)
                  .value();
    if (strict_) send_seq = 0;
    for (;;) {
      auto p = read_packet();
      if (!p || p->empty()) return fail("no NEWKEYS").has_value();
      if (static_cast<std::uint8_t>((*p)[0]) == msg::kNewKeys) break;
      if (!msg::allowed_during_kex(static_cast<std::uint8_t>((*p)[0]))) {
        return fail("non-kex message before NEWKEYS").has_value();
      }
    }
    opener_ = PacketOpener::create(*find_cipher(n->cipher_s2c), mac_s2c, keys.key_s2c, keys.iv_s2c, keys.mac_s2c)
                  .value();
    if (strict_) recv_seq = 0;
    ++kex_done;
    return true;
  }

  bool handshake() { return exchange_versions() && kex(); }

  // "ssh-userauth", then a signed publickey request. Returns the server's answer's message number.
  std::optional<std::uint8_t> request_service() {
    std::string req;
    wire::Writer w(req);
    w.byte(msg::kServiceRequest);
    w.string("ssh-userauth");
    send(req);
    auto p = read_message();
    if (!p || p->empty()) return std::nullopt;
    return static_cast<std::uint8_t>((*p)[0]);
  }
  std::string publickey_request(std::string_view user, const PrivateKey& key, std::string_view algorithm,
                                bool sign) {
    std::string req;
    wire::Writer w(req);
    w.byte(msg::kUserauthRequest);
    w.string(user);
    w.string("ssh-connection");
    w.string("publickey");
    w.boolean(sign);
    w.string(algorithm);
    w.string(key.public_key().blob());
    if (sign) {
      // The signature covers the session id followed by the request so far (its boolean is true).
      std::string data;
      wire::Writer(data).string(session_id);
      data += req;
      w.string(key.sign(algorithm, data).value());
    }
    return req;
  }
  // Service request and a signed request; the server's reply's message number.
  std::optional<std::uint8_t> authenticate(std::string_view user, const PrivateKey& key,
                                           std::string_view algorithm) {
    if (request_service() != msg::kServiceAccept) return std::nullopt;
    send(publickey_request(user, key, algorithm, true));
    auto p = read_message();
    if (!p || p->empty()) return std::nullopt;
    return static_cast<std::uint8_t>((*p)[0]);
  }

  PublicKey host_key;

 private:
  std::optional<std::string> fail(std::string why) {
    error = std::move(why);
    return std::nullopt;
  }

  int fd_;
  std::unique_ptr<PacketSealer> sealer_;
  std::unique_ptr<PacketOpener> opener_;
  bool strict_ = false;
};

// What the in-process server saw.
struct ServerOutcome {
  bool authenticated = false;
  std::string error;  // why the handshake or the connection ended
  std::string user;
  Permissions permissions;
  std::string client_version;
  std::string session_id;
  std::vector<std::uint8_t> messages;  // connection-layer message numbers read after authentication
  std::uint64_t kex_count = 0;
};

// Runs handshake() on one end of a socketpair on its own thread; after authentication it reads messages
// until the connection ends, answering global requests that want a reply with REQUEST_FAILURE (so tests
// can make the server send something on demand).
class LoopbackServer {
 public:
  // app, if given, runs after authentication next to the read loop (on the same executor).
  using App = std::function<asio::awaitable<void>(Connection&)>;
  explicit LoopbackServer(ServerConfig config, App app = nullptr) : config_(std::move(config)), app_(std::move(app)) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_fd_ = fds[1];
    asio::local::stream_protocol::socket sock(io_, asio::local::stream_protocol(), fds[0]);
    auto stream = std::make_unique<async::UnixStream>(std::move(sock));
    asio::co_spawn(io_, serve(std::move(stream)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
  }

  int client_fd() const { return client_fd_; }

  // Waits for the server's connection to end (the client must have closed or been disconnected).
  ServerOutcome finish() {
    thread_.join();
    return outcome_;
  }

 private:
  asio::awaitable<void> serve(std::unique_ptr<async::Stream> stream) {
    auto conn = co_await handshake(std::move(stream), config_);
    if (!conn) {
      outcome_.error = conn.error().message();
      co_return;
    }
    auto& c = **conn;
    outcome_.authenticated = true;
    outcome_.user = c.user();
    outcome_.permissions = c.permissions();
    outcome_.client_version = c.client_version();
    outcome_.session_id = c.session_id();
    bool app_done = !app_;
    if (app_) {
      asio::co_spawn(io_, app_(c), [&app_done](std::exception_ptr) { app_done = true; });
    }
    for (;;) {
      auto m = co_await c.read_message();
      if (!m) {
        outcome_.error = m.error().message();
        break;
      }
      outcome_.messages.push_back(m->type);
      if (m->type == msg::kGlobalRequest) {
        wire::Reader r(m->payload.substr(1));
        r.string();
        if (r.boolean().value_or(false)) {
          const char failure = static_cast<char>(msg::kRequestFailure);
          if (!co_await c.send(std::string_view(&failure, 1))) break;
        }
      }
    }
    outcome_.kex_count = c.transport().kex_count();
    // The connection must outlive the app's last operation.
    c.close();
    asio::steady_timer tick(io_);
    while (!app_done) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  ServerConfig config_;
  App app_;
  asio::io_context io_;
  std::thread thread_;
  int client_fd_ = -1;
  ServerOutcome outcome_;
};

}  // namespace ssh::testing
