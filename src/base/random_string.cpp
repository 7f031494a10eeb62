/*
 * Produces hex text from random bytes in two ways: a process-wide generator whose state a mutex
 * guards, and OpenSSL, which can fail and keeps no state here.
 */
#include "base/random_string.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>
#include <vector>

namespace sshtunnel::util {

std::string RandomString(std::size_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";

  std::string out;
  out.reserve(2 * n);
  std::lock_guard lock(mu);
  while (out.size() < 2 * n) {
    std::uint64_t word = engine();
    // Each 64-bit word yields up to eight bytes, lowest first; with n = 3 the loop stops at six
    // digits and drops the other five bytes.
    for (int i = 0; i < 8 && out.size() < 2 * n; ++i, word >>= 8) {
      out += kHex[(word >> 4) & 0xF];
      out += kHex[word & 0xF];
    }
  }
  return out;
}

std::optional<std::string> CryptoRandomHex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  // Zero bytes skip the call and give an empty string, not nullopt.
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return std::nullopt;
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace sshtunnel::util
