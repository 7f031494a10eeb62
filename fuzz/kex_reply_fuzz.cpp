// libFuzzer target: the client's key exchange init message (ECDH/curve25519 public point or DH e) and the
// server's whole reply to it: value validation, agreement, exchange hash and host key signature.
//
// Build (the library sources instrumented too, so coverage reaches them):
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address -Isrc -DSSHTUNNEL_VERSION='"0.1.0"' \
//     fuzz/kex_reply_fuzz.cpp src/ssh/{wire,base64,keys,cipher,kex,transport,auth}.cpp -lcrypto -lpthread
#include "ssh/kex.h"
#include "ssh/keys.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ssh::PrivateKey host = ssh::PrivateKey::generate_ed25519().value();
  static const char* const methods[] = {"curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                                        "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256",
                                        "diffie-hellman-group16-sha512"};
  if (size < 1) return 0;
  // The first byte picks the method, the rest is the message.
  const ssh::KexMethod* method = ssh::find_kex(methods[data[0] % 6]);
  ssh::KexServerInput in;
  in.method = method;
  in.client_version = "SSH-2.0-fuzz";
  in.server_version = "SSH-2.0-sshtunnel_fuzz";
  in.client_kexinit = "\x14";
  in.server_kexinit = "\x14";
  in.host_key = &host;
  in.host_key_algorithm = "ssh-ed25519";
  in.client_init = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto out = ssh::kex_server_reply(in);
  if (out && (out->exchange_hash.empty() || out->shared_secret.size() < 4)) __builtin_trap();
  return 0;
}
