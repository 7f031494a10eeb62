#include "async/socket_stream.h"

namespace async {

std::string format_endpoint(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string format_endpoint(const asio::local::stream_protocol::endpoint& ep) {
  auto path = ep.path();
  return path.empty() ? std::string("@") : path;
}

}  // namespace async
