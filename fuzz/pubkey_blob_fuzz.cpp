// libFuzzer target for the parsers that take bytes from the peer or from files: public key blobs,
// signature blobs, authorized_keys lines and private-key PEM text.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc fuzz/pubkey_blob_fuzz.cpp \
//     src/ssh/keys.cpp src/ssh/base64.cpp src/ssh/wire.cpp -lcrypto -o pubkey_blob_fuzz
//
// The first input byte picks the parser; for signatures the next two bytes say where the key blob ends.
#include "ssh/keys.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto key = ssh::PublicKey::parse_blob(in);
      if (!key) return 0;
      // Only canonical encodings are accepted, so the blob is the input itself.
      if (key->blob() != in) std::abort();
      (void)key->fingerprint();
      auto line = ssh::parse_authorized_key(key->authorized_key());
      if (!line || line->key != *key) std::abort();
      break;
    }
    case 1: {
      // A key blob, then a signature blob.
      if (in.size() < 2) return 0;
      const auto rest = in.substr(2);
      const std::size_t split = ((std::size_t{data[1]} << 8) | data[2]) % (rest.size() + 1);
      auto key = ssh::PublicKey::parse_blob(rest.substr(0, split));
      if (!key) return 0;
      for (const auto& alg : ssh::signature_algorithms_for(key->type()))
        (void)key->verify(alg, "data", rest.substr(split));
      break;
    }
    case 2:
      (void)ssh::parse_authorized_key(in);
      break;
    case 3:
      (void)ssh::PrivateKey::parse(in);
      break;
  }
  return 0;
}
