// libFuzzer target: sequences of SSH_MSG_USERAUTH_REQUEST payloads through the authenticator (parsing, key
// blob parsing, algorithm rules, signature verification, the failure cap). Input: messages separated by
// uint16 big-endian lengths.
//
// Build (the library sources instrumented too, so coverage reaches them):
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address -Isrc -DSSHTUNNEL_VERSION='"0.1.0"' \
//     fuzz/userauth_fuzz.cpp src/ssh/{wire,base64,keys,cipher,kex,transport,auth}.cpp -lcrypto -lpthread
#include "ssh/auth.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ssh::Authenticator auth(
      [](const ssh::ConnMetadata& md, const ssh::PublicKey& key) -> base::Result<ssh::Permissions> {
        if (md.user.size() % 2) return base::Error("refused");
        return ssh::Permissions{{{"fp", key.fingerprint()}}};
      },
      8, ssh::ConnMetadata{"", "SSH-2.0-c", "SSH-2.0-s", std::string(32, 's'), "a", "b"});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (in.size() >= 2) {
    const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(in[0])) << 8) |
                            static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    const std::string_view msg = in.substr(0, len);
    in.remove_prefix(msg.size());
    auto step = auth.handle(msg);
    if (step.outcome != ssh::Authenticator::Step::Outcome::reply) break;
    if (step.reply.empty()) __builtin_trap();
  }
  return 0;
}
