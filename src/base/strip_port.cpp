#include "base/strip_port.h"

#include <algorithm>
#include <optional>

namespace sshtunnel::util {

namespace {

// The host of a host:port pair, with the usual rules: the port follows the last colon, an IPv6 host is
// bracketed and the closing bracket comes right before that colon, and no other brackets appear.
std::optional<std::string_view> splitHost(std::string_view hostport) {
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  if (hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string StripPort(std::string_view address) {
  if (auto host = splitHost(address)) return std::string(*host);
  if (!address.empty() && address.front() == '[') {
    const auto close = address.rfind(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons > 1) return std::string(address);
  if (colons == 1) return std::string(address.substr(0, address.find(':')));
  return std::string(address);
}

}  // namespace sshtunnel::util
