// libFuzzer target for the dns-01 responder's query parser and answers: the first bytes any stranger on the
// internet sends to the responder.
//
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc fuzz/dns_query_fuzz.cpp \
//     src/sshtunnel/acme/dns_message.cpp -o dns_query_fuzz
//
// Beyond memory safety it checks the properties the responder depends on:
// - a message shorter than a header or with QR set is never answered (two responders cannot loop);
// - an answer fits the limit, keeps the query's id, sets QR and AA and never RA;
// - records are only ever given for the one configured name, and the question is echoed byte for byte;
// - the answer is the same whatever follows the question.
#include "sshtunnel/acme/dns_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using sshtunnel::acme::AnswerDnsQuery;
using sshtunnel::acme::DnsQuery;
using sshtunnel::acme::ParseDnsQuery;

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned get16(std::string_view m, std::size_t at) {
  return (static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view zone = "_acme-challenge.tunnels.test";
  const std::vector<std::string> values{"value-one", "value-two"};
  // The limit comes from the input too, so that truncation is explored.
  const std::size_t limit = size > 0 ? 12 + data[0] * 4 : 512;
  const auto answer = AnswerDnsQuery(in, zone, values, limit);
  const DnsQuery q = ParseDnsQuery(in);

  if (size < 12 || (data[2] & 0x80)) {
    check(!answer.has_value());
    return 0;
  }
  check(answer.has_value());
  const std::string& a = *answer;
  check(a.size() >= 12);
  check(get16(a, 0) == get16(in, 0));
  const unsigned flags = get16(a, 2);
  check((flags & 0x8000) && (flags & 0x0400) && !(flags & 0x0080));
  const unsigned ancount = get16(a, 6);
  if (q.outcome == DnsQuery::Outcome::kQuestion) {
    check(q.questionEnd > 12 && q.questionEnd <= size);
    check(std::string_view(a).substr(12, q.questionEnd - 12) == in.substr(12, q.questionEnd - 12));
    if (a.size() > limit) check(ancount == 0);  // only a bare header and question may exceed it
    if (ancount > 0) check(q.name == zone && q.plainName);
    // Garbage after the question changes nothing.
    std::string longer(in);
    longer += "trailing";
    const auto again = AnswerDnsQuery(longer, zone, values, limit);
    check(again.has_value() && *again == a);
  } else {
    check(get16(a, 4) == 0 && ancount == 0 && a.size() == 12);
  }
  return 0;
}
