// The hash that turns a client's address and SSH user name into a position in the free-name word list, so
// the same client gets the same name whenever it is free.
#pragma once

#include <cstdint>
#include <string_view>

namespace sshtunnel::util {

// 32-bit FNV-1a over the bytes of `ip` followed directly by the bytes of `user` (no separator).
std::uint32_t IPUserHash(std::string_view ip, std::string_view user);

}  // namespace sshtunnel::util
