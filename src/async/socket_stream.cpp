#include "async/socket_stream.h"

namespace async {

std::string format_endpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 client of a dual-stack socket is shown as the IPv4 address it is.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string format_endpoint(const asio::local::stream_protocol::endpoint& ep) {
  auto path = ep.path();
  return path.empty() ? std::string("@") : path;
}

}  // namespace async
