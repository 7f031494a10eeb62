/*
 * Exercises ParseProxyHeader with one table of inputs covering PROXY protocol v1 text lines and v2
 * binary headers. describe flattens each result into a string, so that a header, a request for
 * more bytes and an error can be compared alike. One test parses every input whole; the other
 * feeds each input's prefixes in growing length and checks that an answer, once given, does not
 * change.
 */
#include "sshtunnel/admission/proxy_header.h"

#include "async/socket_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common::sshrelay {
namespace {

using namespace std::string_literals;

// The result has two layers: a failed Result is a refusal, an empty optional means the bytes so
// far are a valid beginning, and only a filled one holds a header. Absent fields add nothing to
// the text, so a missing address shows up as a difference from the expected string.
std::string describe(const base::Result<std::optional<ProxyHeader>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!r->has_value()) return "more";
  const ProxyHeader& h = **r;
  std::string out = "v" + std::to_string(h.version);
  if (h.command == ProxyCommand::kLocal) out += " LOCAL";
  switch (h.transport) {
    case ProxyTransport::kUnknown: out += " UNKNOWN"; break;
    case ProxyTransport::kTcp4: out += " TCP4"; break;
    case ProxyTransport::kTcp6: out += " TCP6"; break;
    case ProxyTransport::kUdp4: out += " UDP4"; break;
    case ProxyTransport::kUdp6: out += " UDP6"; break;
    case ProxyTransport::kUnix: out += " UNIX"; break;
  }
  // Both addresses are optional: the UNKNOWN, LOCAL and v2 rows expect none, even where twelve
  // address bytes follow the v2 fixed part.
  if (h.source) out += " " + async::format_endpoint(*h.source);
  if (h.destination) out += " -> " + async::format_endpoint(*h.destination);
  // The length covers the whole header with its line end: PROXY UNKNOWN and CRLF are 13 + 2 = 15
  // bytes.
  return out + " len " + std::to_string(h.length);
}

// The explicit length is needed because the fifth byte is NUL; built from the bare literal, the
// string would end after four bytes.
const std::string kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);
// Exactly as long as a v1 line may be: 14 bytes up to the first address, 39 + 1 + 39 + 1 for the
// addresses, 5 + 1 + 5 for the ports and 2 for CRLF give 107.
const std::string kMaxUnknown =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

struct Case {
  std::string name;
  std::string input;
  // The exact text describe must return, so the error wording is checked as well.
  std::string want;
};

const std::vector<Case>& cases() {
  // Built on the first call and shared by both tests. The s suffix keeps NUL bytes, where a plain
  // literal would end at the first one. A v2 length is 16 fixed bytes plus the big-endian size in
  // the last two of them: 01 00 is 256, giving 272 although only 16 bytes are supplied, so the
  // parser answers before the address block has arrived.
  static const std::vector<Case> all = {
      // Complete headers; whatever follows the header is not part of it.
      {"tcp4 with data after", "PROXY TCP4 203.0.113.9 192.0.2.1 51000 22\r\nSSH-2.0-x\r\n",
       "v1 TCP4 203.0.113.9:51000 -> 192.0.2.1:22 len 43"},
      {"tcp4 extremes", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n",
       "v1 TCP4 0.0.0.0:0 -> 255.255.255.255:65535 len 44"},
      {"tcp6 compressed", "PROXY TCP6 2001:db8::1 2001:db8::2 51000 22\r\n",
       "v1 TCP6 [2001:db8::1]:51000 -> [2001:db8::2]:22 len 45"},
      {"tcp6 full form, upper case, mapped v4",
       "PROXY TCP6 2001:0DB8:0000:0000:0000:0000:0000:0001 ::ffff:192.0.2.1 1 2\r\n",
       "v1 TCP6 [2001:db8::1]:1 -> 192.0.2.1:2 len 73"},  // a mapped IPv4 address reads as IPv4,
      {"tcp6 gap at the end and all zeros", "PROXY TCP6 1:2:3:4:5:6:7:: :: 1 2\r\n",
       "v1 TCP6 [1:2:3:4:5:6:7:0]:1 -> [::]:2 len 35"},
      {"unknown alone", "PROXY UNKNOWN\r\n", "v1 UNKNOWN len 15"},
      {"unknown at the length limit", kMaxUnknown, "v1 UNKNOWN len 107"},
      {"unknown ignores the rest of its line", "PROXY UNKNOWN  whatever  \r\n", "v1 UNKNOWN len 27"},
      {"v2 proxy tcp4", kV2Sig + "\x21\x11\x00\x0c"s + std::string(12, '\1'), "v2 TCP4 len 28"},
      {"v2 local", kV2Sig + "\x20\x00\x00\x00"s, "v2 LOCAL UNKNOWN len 16"},
      {"v2 unix with extensions", kV2Sig + "\x21\x31\x01\x00"s, "v2 UNIX len 272"},

      // Not yet decidable: a valid beginning.
      {"nothing", "", "more"},
      {"partial keyword", "PROX", "more"},
      {"line without its end", "PROXY TCP4 203.0.113.9 192.0.2.1 51000 22\r", "more"},
      {"partial v2 signature", kV2Sig.substr(0, 7), "more"},
      {"v2 fixed part incomplete", kV2Sig + "\x21\x11\x00"s, "more"},

      // Refused.
      {"ssh client speaking first", "SSH-2.0-OpenSSH_9.6\r\n", "error: not a PROXY protocol header"},
      {"lower case keyword", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "error: not a PROXY protocol header"},
      {"no space after keyword", "PROXYTCP4", "error: not a PROXY protocol header"},
      {"LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "error: invalid PROXY v1 header: line does not end in CRLF"},
      {"too long", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n",
       "error: invalid PROXY v1 header: no CRLF within 107 bytes"},
      {"unknown protocol", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "error: invalid PROXY v1 header: unknown protocol"},
      {"unknown glued to more", "PROXY UNKNOWNX\r\n", "error: invalid PROXY v1 header: unknown protocol"},
      {"protocol without addresses", "PROXY TCP4\r\n", "error: invalid PROXY v1 header: missing addresses"},
      {"missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "error: invalid PROXY v1 header: missing fields"},
      {"extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", "error: invalid PROXY v1 header: too many fields"},
      {"trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", "error: invalid PROXY v1 header: too many fields"},
      {"double space", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", "error: invalid PROXY v1 header: too many fields"},
      {"octet above 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n",
       "error: invalid PROXY v1 header: invalid source address"},
      {"octet with leading zero", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n",
       "error: invalid PROXY v1 header: invalid source address"},
      {"three octets", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", "error: invalid PROXY v1 header: invalid source address"},
      {"five octets", "PROXY TCP4 1.2.3.4.5 5.6.7.8 1 2\r\n",
       "error: invalid PROXY v1 header: invalid source address"},
      {"TCP4 with an IPv6 address", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n",
       "error: invalid PROXY v1 header: invalid source address"},
      {"TCP6 with an IPv4 address", "PROXY TCP6 ::1 5.6.7.8 1 2\r\n",
       "error: invalid PROXY v1 header: invalid destination address"},
      {"two gaps", "PROXY TCP6 1::2::3 ::1 1 2\r\n", "error: invalid PROXY v1 header: invalid source address"},
      {"nine groups", "PROXY TCP6 1:2:3:4:5:6:7:8:9 ::1 1 2\r\n",
       "error: invalid PROXY v1 header: invalid source address"},
      {"seven groups without gap", "PROXY TCP6 1:2:3:4:5:6:7 ::1 1 2\r\n",
       "error: invalid PROXY v1 header: invalid source address"},
      {"five hex digits", "PROXY TCP6 12345::1 ::1 1 2\r\n", "error: invalid PROXY v1 header: invalid source address"},
      {"zone index", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "error: invalid PROXY v1 header: invalid source address"},
      {"trailing colon", "PROXY TCP6 1::2: ::1 1 2\r\n", "error: invalid PROXY v1 header: invalid source address"},
      {"triple colon", "PROXY TCP6 ::: ::1 1 2\r\n", "error: invalid PROXY v1 header: invalid source address"},
      {"port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 22\r\n",
       "error: invalid PROXY v1 header: invalid source port"},
      {"port with leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 1 022\r\n",
       "error: invalid PROXY v1 header: invalid destination port"},
      {"port with sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 22\r\n", "error: invalid PROXY v1 header: invalid source port"},
      {"v2 unsupported version", kV2Sig + "\x31"s, "error: invalid PROXY v2 header: unsupported version"},
      {"v2 unknown command", kV2Sig + "\x22"s, "error: invalid PROXY v2 header: unknown command"},
      {"v2 unknown family", kV2Sig + "\x21\x41"s, "error: invalid PROXY v2 header: unknown address family or transport"},
      {"v2 short address block", kV2Sig + "\x21\x21\x00\x0c"s,
       "error: invalid PROXY v2 header: address block too short"},
  };
  return all;
}

TEST(ProxyHeaderTest, ParsesCompleteInput) {
  for (const auto& c : cases()) EXPECT_EQ(describe(ParseProxyHeader(c.input)), c.want) << c.name;
}

// A header arrives in pieces of any size: every prefix either asks for more bytes or gives the final
// answer, so the reader may stop at the first answer without having read past the header.
TEST(ProxyHeaderTest, PrefixesAskForMoreUntilTheAnswerIsFinal) {
  for (const auto& c : cases()) {
    // The answer for the whole input is the reference. For rows that expect "more", a header or an
    // error at any shorter prefix therefore fails.
    const std::string final = describe(ParseProxyHeader(c.input));
    bool decided = false;
    for (std::size_t n = 0; n <= c.input.size(); ++n) {
      const std::string got = describe(ParseProxyHeader(std::string_view(c.input).substr(0, n)));
      // Once decided is set, falling back to "more" is a failure too. The first row is answered at
      // byte 43, and the prefixes of 44 to 54 bytes, which reach into the SSH data, must give that
      // same text.
      if (decided || got != "more") {
        EXPECT_EQ(got, final) << c.name << ", first " << n << " bytes";
        decided = true;
      }
    }
    // A header is recognised no later than its last byte.
    auto r = ParseProxyHeader(c.input);
    // A v1 header is cut to exactly its own length, so a parser that waits for a byte past the
    // CRLF fails here. v2 is left out because its length may exceed the input, as with 272 for 16
    // bytes.
    if (r && r->has_value() && (*r)->version == 1) {
      EXPECT_EQ(describe(ParseProxyHeader(c.input.substr(0, (*r)->length))), final) << c.name;
    }
  }
}

}  // namespace
}  // namespace common::sshrelay
