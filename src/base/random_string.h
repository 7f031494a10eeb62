// Random identifiers that need to be unique, not secret (event ids): n bytes from a non-cryptographic
// generator seeded once per process, as 2n lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sshtunnel::util {

std::string RandomString(std::size_t n);

// n bytes from the system's cryptographic random source as 2n lower-case hexadecimal digits; nothing when
// the source fails.
std::optional<std::string> CryptoRandomHex(std::size_t n);

}  // namespace sshtunnel::util
