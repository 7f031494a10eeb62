// DNS messages of the dns-01 responder: a query's header and question (RFC 1035, sections 4.1.1 and 4.1.2),
// and the answer to it. The responder is authoritative for one name only, never recursive, and answers
// TXT queries for it with the pending challenge values. Everything here is a pure function of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sshtunnel::acme {

inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::uint16_t kDnsClassAny = 255;
inline constexpr std::size_t kDnsHeaderSize = 12;
// The largest answer that goes over UDP without EDNS; bigger ones are truncated (TC) for a retry over TCP.
inline constexpr std::size_t kDnsUdpLimit = 512;

enum class DnsRcode : std::uint8_t { kNoError = 0, kFormErr = 1, kServFail = 2, kNotImp = 4, kRefused = 5 };

struct DnsQuery {
  enum class Outcome {
    kQuestion,  // a standard query with one well-formed question
    kDrop,      // no answer at all: shorter than a header, or a response (answering those could loop)
    kFormErr,   // malformed: counts, a compressed or overlong name, a cut question
    kNotImp,    // an opcode other than QUERY
  };
  Outcome outcome = Outcome::kDrop;
  std::uint16_t id = 0;
  bool recursionDesired = false;
  // Lower-case, without the final dot; empty for the root. `plainName` is false when a label holds a '.'
  // or a byte outside printable ASCII, so that such a name never equals a configured one.
  std::string name;
  bool plainName = true;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::size_t questionEnd = 0;  // offset just past the question; what follows (EDNS, garbage) is ignored
};

DnsQuery ParseDnsQuery(std::string_view message);

// The answer to `message`, or nothing when it gets none. `zone` is the one name answered (lower case, no
// final dot); TXT (or ANY) questions for it get one record per value, others an empty NOERROR; any other
// name gets REFUSED. An answer longer than `limit` is sent without its records and with TC set.
std::optional<std::string> AnswerDnsQuery(std::string_view message, std::string_view zone,
                                          std::span<const std::string> values, std::size_t limit);

}  // namespace sshtunnel::acme
