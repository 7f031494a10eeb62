// Random identifiers that need to be unique, not secret (event ids): n bytes from a non-cryptographic
// generator seeded once per process, as 2n lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

namespace sshtunnel::util {

std::string RandomString(std::size_t n);

}  // namespace sshtunnel::util
