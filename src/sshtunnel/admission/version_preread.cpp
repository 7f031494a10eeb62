/*
 * Reads a connection line by line until one starts with "SSH-", keeping every byte consumed on the
 * way and stopping at the first read error or size limit.
 */
#include "sshtunnel/admission/version_preread.h"

#include <algorithm>

namespace sshtunnel {

asio::awaitable<IdentificationLine> readSSHIdentificationLine(async::Stream& conn, std::size_t max) {
  IdentificationLine out;
  while (out.bytes.size() < max) {
    char c = 0;
    auto r = co_await conn.read_some(asio::buffer(&c, 1));
    // The byte is stored before the error is looked at, so one delivered along with an error still
    // counts as consumed.
    if (r.bytes == 1) {
      out.bytes.push_back(c);
      if (c == '\n') co_return out;
    }
    if (r.ec) {
      out.err = base::Error::from_code(r.ec);
      co_return out;
    }
  }
  out.err = base::Error(kErrVersionLineTooLong);
  co_return out;
}

asio::awaitable<VersionPrefix> readSSHClientVersionPrefix(async::Stream& conn) {
  VersionPrefix out;
  // Tested between lines only: at 1023 bytes consumed, one more line of up to 255 is still read.
  while (out.consumed.size() < kMaxPreReadBytes) {
    auto line = co_await readSSHIdentificationLine(conn, kMaxIdentificationLine);
    out.consumed += line.bytes;
    if (line.err) {
      out.err = std::move(line.err);
      co_return out;
    }
    std::string_view text = line.bytes;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.size() >= 4 && text.substr(0, 4) == "SSH-") {
      out.line = std::string(text);
      co_return out;
    }
  }
  out.err = base::Error(kErrVersionLineNotFound);
  co_return out;
}

}  // namespace sshtunnel
