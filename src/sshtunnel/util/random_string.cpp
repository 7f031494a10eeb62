/*
 * Draws 64-bit words from one shared generator and writes their bytes as hexadecimal digits until
 * the requested length is reached.
 */
#include "sshtunnel/util/random_string.h"

#include <mutex>
#include <random>

namespace sshtunnel::util {

std::string RandomString(std::size_t n) {
  static std::mutex mu;
  static std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";

  std::string out;
  out.reserve(2 * n);
  // The engine changes state on each draw and is not thread-safe, so callers take turns.
  std::lock_guard lock(mu);
  while (out.size() < 2 * n) {
    std::uint64_t word = engine();
    // Takes the lowest byte first. For n = 10 the first word gives 16 digits and the second stops
    // after two bytes, at 20.
    for (int i = 0; i < 8 && out.size() < 2 * n; ++i, word >>= 8) {
      out += kHex[(word >> 4) & 0xF];
      out += kHex[word & 0xF];
    }
  }
  return out;
}

}  // namespace sshtunnel::util
