// The words from which an HTTP forward without a chosen name gets its host name. Their order and number
// decide which name a client gets, so the list is generated once (scripts/gen-subdomain-words.sh) and
// compiled in; every word is a valid DNS label (a-z only).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace sshtunnel::util {

inline constexpr std::size_t kSubdomainWordCount = 9015;

// Lower-case words of 5 to 17 letters, ordered by length, then alphabetically.
extern const std::array<std::string_view, kSubdomainWordCount> subdomainWords;

}  // namespace sshtunnel::util
