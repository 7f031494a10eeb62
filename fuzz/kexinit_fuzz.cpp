// libFuzzer target: the peer's KEXINIT message and the negotiation against our own offer.
//
// Build (the library sources instrumented too, so coverage reaches them):
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address -Isrc -DSSHTUNNEL_VERSION='"0.1.0"' \
//     fuzz/kexinit_fuzz.cpp src/ssh/{wire,base64,keys,cipher,kex,transport,auth}.cpp -lcrypto -lpthread
#include "ssh/kex.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto client = ssh::KexInit::parse(payload);
  if (!client) return 0;
  // What parses must survive a round trip.
  if (!ssh::KexInit::parse(client->encode())) __builtin_trap();
  ssh::KexInit server;
  server.kex = {"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256",
                std::string(ssh::kStrictKexServer)};
  server.host_key = {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"};
  server.cipher_c2s = server.cipher_s2c = {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes128-ctr"};
  server.mac_c2s = server.mac_s2c = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
  server.compression_c2s = server.compression_s2c = {"none"};
  auto n = ssh::negotiate(*client, server);
  if (n && !ssh::find_kex(n->kex)) __builtin_trap();
  return 0;
}
