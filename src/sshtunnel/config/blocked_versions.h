// Client identification lines refused at once: a widespread scanner identifies itself this way. Checked
// when admission pre-reads the line and again when a connection's session starts.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace sshtunnel {

// Compared byte for byte.
inline constexpr std::array<std::string_view, 2> blockedClientVersions = {
    "SSH-2.0-OpenSSH_7.9p1 Debian-10+deb10u2",
    "SSH-2.0-OpenSSH_7.9p1 Raspbian-10+deb10u2",
};

inline bool isBlockedClientVersion(std::string_view line) {
  return std::find(blockedClientVersions.begin(), blockedClientVersions.end(), line) != blockedClientVersions.end();
}

}  // namespace sshtunnel
