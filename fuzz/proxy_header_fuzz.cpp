// libFuzzer target for the PROXY protocol header parser, which reads the first bytes of every relayed
// connection before anything else has vetted the peer.
//
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc fuzz/proxy_header_fuzz.cpp \
//     src/sshtunnel/admission/proxy_header.cpp -o proxy_header_fuzz
//
// Beyond memory safety it checks the properties the relay depends on:
// - bytes may arrive split anywhere: every prefix answers "more" until the first decision, and every
//   longer prefix repeats that decision exactly (a reader stops at the first answer);
// - the parser never waits for more than a header's worth of bytes;
// - a version 1 header ends in CRLF within 107 bytes, and its addresses print back to a line that parses
//   to the same addresses.
#include "sshtunnel/admission/proxy_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using common::sshrelay::ParseProxyHeader;
using common::sshrelay::ProxyHeader;
using common::sshrelay::ProxyTransport;

std::string describe(const base::Result<std::optional<ProxyHeader>>& r) {
  if (!r) return "error " + r.error().message();
  if (!r->has_value()) return "more";
  const ProxyHeader& h = **r;
  std::string out = "v" + std::to_string(h.version) + " c" + std::to_string(static_cast<int>(h.command)) + " t" +
                    std::to_string(static_cast<int>(h.transport)) + " n" + std::to_string(h.length);
  if (h.source) out += " s" + h.source->address().to_string() + "/" + std::to_string(h.source->port());
  if (h.destination) out += " d" + h.destination->address().to_string() + "/" + std::to_string(h.destination->port());
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;  // every decision is made within the first 107 bytes
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto full = ParseProxyHeader(in);
  const std::string final = describe(full);

  if (size >= common::sshrelay::kProxyV1MaxLength) check(final != "more");

  bool decided = false;
  for (std::size_t n = 0; n <= size; ++n) {
    const std::string got = describe(ParseProxyHeader(in.substr(0, n)));
    if (decided || got != "more") {
      check(got == final);
      decided = true;
    }
  }

  if (full && full->has_value() && (*full)->version == 1) {
    const ProxyHeader& h = **full;
    check(h.length >= 15 && h.length <= common::sshrelay::kProxyV1MaxLength && h.length <= size);
    check(in.substr(h.length - 2, 2) == "\r\n");
    if (h.transport != ProxyTransport::kUnknown) {
      check(h.source.has_value() && h.destination.has_value());
      const bool v4 = h.transport == ProxyTransport::kTcp4;
      check(h.source->address().is_v4() == v4 && h.destination->address().is_v4() == v4);
      const std::string line = std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + h.source->address().to_string() +
                               " " + h.destination->address().to_string() + " " + std::to_string(h.source->port()) +
                               " " + std::to_string(h.destination->port()) + "\r\n";
      const auto again = ParseProxyHeader(line);
      check(again && again->has_value());
      check((*again)->source == h.source && (*again)->destination == h.destination);
    }
  }
  return 0;
}
