// The client's SSH identification line, read before the connection may compete for handshake capacity, so
// listed client versions are refused cheaply and silent clients never take a handshake slot. The bytes
// read are replayed to the SSH layer, which then sees the stream from its first byte.
#pragma once

#include "async/replay_stream.h"
#include "async/stream.h"
#include "base/error.h"
#include "sshtunnel/config/blocked_versions.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sshtunnel {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxIdentificationLine = 255;
inline constexpr std::size_t kMaxPreReadBytes = 1024;
inline constexpr const char* kErrVersionLineTooLong = "SSH client version line too long";
inline constexpr const char* kErrVersionLineNotFound = "SSH client version line not found";

struct IdentificationLine {
  std::string bytes;  // what was read, the line feed included when there was one
  std::optional<base::Error> err;
};

// Reads one byte at a time, so not a byte past the line feed is consumed.
asio::awaitable<IdentificationLine> readSSHIdentificationLine(async::Stream& conn, std::size_t max);

struct VersionPrefix {
  std::string line;      // without its line ending; empty on error
  std::string consumed;  // every byte read, line endings included
  std::optional<base::Error> err;
};

// Skips lines that are not identification lines, up to 1024 bytes in all. Every one-byte read goes through
// the connection's own deadline (a TimeoutConn), so each byte must arrive within that read timeout.
asio::awaitable<VersionPrefix> readSSHClientVersionPrefix(async::Stream& conn);

// Serves the pre-read bytes first, then reads from the inner stream; a read never mixes the two.
using sshClientVersionReplayConn = async::ReplayStream;

}  // namespace sshtunnel
