/*
 * Carries one FNV-1a state through the address, then the user name.
 */
#include "sshtunnel/forward/http/ip_user_hash.h"

namespace sshtunnel::util {

namespace {

constexpr std::uint32_t kFNVOffsetBasis = 2166136261u;
constexpr std::uint32_t kFNVPrime = 16777619u;

std::uint32_t fnv1a(std::uint32_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    // Without the cast a negative char would sign-extend into the upper bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFNVPrime;  // unsigned: wraps modulo 2^32 by definition
  }
  return hash;
}

}  // namespace

std::uint32_t IPUserHash(std::string_view ip, std::string_view user) {
  // ("ab", "c") and ("a", "bc") hash alike.
  return fnv1a(fnv1a(kFNVOffsetBasis, ip), user);
}

}  // namespace sshtunnel::util
