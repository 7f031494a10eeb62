/*
 * Parses one DNS query and builds the reply of a server that is authoritative for a single name,
 * serving TXT values there. AnswerDnsQuery runs ParseDnsQuery and lets the outcome choose between
 * silence, a bare error header, a refusal and an answer. Replies that include the question copy
 * its bytes straight from the query, so the sender's letter case survives although matching uses a
 * lowercased name. Nothing is kept between calls.
 */
#include "sshtunnel/acme/dns_message.h"

namespace sshtunnel::acme {
namespace {

constexpr std::size_t kMaxNameWire = 255;  // octets of a name on the wire, length bytes included
constexpr std::uint8_t kLabelKindMask = 0xC0;  // pointers (11) and the reserved kinds (01, 10)

std::uint16_t be16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(m[at]) << 8) | static_cast<std::uint8_t>(m[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The header of an answer: the query's id and RD, QR and AA set, never RA.
void putHeader(std::string& out, const DnsQuery& q, DnsRcode rcode, bool truncated, std::uint16_t qdcount,
               std::uint16_t ancount) {
  put16(out, q.id);
  // A complete answer to a query with RD set has flags 0x8500: 0x8000, 0x0400 and 0x0100.
  std::uint16_t flags = 0x8000 | 0x0400;  // QR, AA
  if (truncated) flags |= 0x0200;
  if (q.recursionDesired) flags |= 0x0100;
  flags |= static_cast<std::uint16_t>(rcode);
  put16(out, flags);
  put16(out, qdcount);
  put16(out, ancount);
  put16(out, 0);
  put16(out, 0);
}

}  // namespace

DnsQuery ParseDnsQuery(std::string_view m) {
  DnsQuery q;
  if (m.size() < kDnsHeaderSize) return q;
  q.id = be16(m, 0);
  const std::uint16_t flags = be16(m, 2);
  if (flags & 0x8000) return q;  // a response
  q.recursionDesired = (flags & 0x0100) != 0;
  if (((flags >> 11) & 0xF) != 0) {
    q.outcome = DnsQuery::Outcome::kNotImp;
    return q;
  }
  // From here each early return reports a format error; only a fully read question replaces this
  // outcome.
  q.outcome = DnsQuery::Outcome::kFormErr;
  // One question and nothing in the answer or authority sections; additional records (EDNS) are allowed.
  if (be16(m, 4) != 1 || be16(m, 6) != 0 || be16(m, 8) != 0) return q;
  std::size_t at = kDnsHeaderSize;
  for (;;) {
    if (at >= m.size()) return q;
    const auto len = static_cast<std::uint8_t>(m[at]);
    if (len & kLabelKindMask) return q;  // a question's name is never compressed
    // Counts the name's octets up to the end of this label, length bytes included. The name "a"
    // takes 3: its length byte, the letter and the closing zero.
    if (at + 1 + len - kDnsHeaderSize > kMaxNameWire) return q;
    ++at;
    if (len == 0) break;
    if (at + len > m.size()) return q;
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      char c = m[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // A dot inside a label would make one label look like two in the joined name, so such names
      // are marked and never match the zone.
      if (c == '.' || c <= ' ' || c > '~') q.plainName = false;
      q.name.push_back(c);
    }
    at += len;
  }
  if (at + 4 > m.size()) return q;
  q.type = be16(m, at);
  q.klass = be16(m, at + 2);
  q.questionEnd = at + 4;
  q.outcome = DnsQuery::Outcome::kQuestion;
  return q;
}

std::optional<std::string> AnswerDnsQuery(std::string_view message, std::string_view zone,
                                          std::span<const std::string> values, std::size_t limit) {
  const DnsQuery q = ParseDnsQuery(message);
  std::string out;
  switch (q.outcome) {
    case DnsQuery::Outcome::kDrop:
      return std::nullopt;
    case DnsQuery::Outcome::kFormErr:
      putHeader(out, q, DnsRcode::kFormErr, false, 0, 0);
      return out;
    case DnsQuery::Outcome::kNotImp:
      putHeader(out, q, DnsRcode::kNotImp, false, 0, 0);
      return out;
    case DnsQuery::Outcome::kQuestion:
      break;
  }
  const std::string_view question = message.substr(kDnsHeaderSize, q.questionEnd - kDnsHeaderSize);
  // q.name is lowercase without a final dot, so `zone` must be written the same way to match.
  const bool ours = q.plainName && q.name == zone && (q.klass == kDnsClassIn || q.klass == kDnsClassAny);
  if (!ours) {
    putHeader(out, q, DnsRcode::kRefused, false, 1, 0);
    out.append(question);
    return out;
  }
  // Other types asked at this name get NoError with no records, since the name itself exists.
  const bool txt = q.type == kDnsTypeTxt || q.type == kDnsTypeAny;
  std::size_t count = 0;
  std::string records;
  if (txt) {
    for (const auto& v : values) {
      if (v.size() > 255) continue;  // one character-string; challenge values are 43 bytes
      // A compression pointer to offset 12, just past the header, where the question's name
      // starts.
      put16(records, 0xC000 | kDnsHeaderSize);  // the question's name
      put16(records, kDnsTypeTxt);
      put16(records, kDnsClassIn);
      put32(records, 0);  // never cached: the values change with every order
      // The data length counts the string's own length byte: 44 for a 43-byte value, which makes
      // the whole record 56 bytes.
      put16(records, static_cast<std::uint16_t>(v.size() + 1));
      records.push_back(static_cast<char>(v.size()));
      records.append(v);
      ++count;
    }
  }
  // Records are sent all together or not at all, and the TC flag tells the resolver to retry over
  // TCP. With a 33-byte question and a limit of 512, eight 56-byte records fit (493 bytes) and
  // nine (549) do not.
  const bool truncated = kDnsHeaderSize + question.size() + records.size() > limit;
  if (truncated) {
    records.clear();
    count = 0;
  }
  putHeader(out, q, DnsRcode::kNoError, truncated, 1, static_cast<std::uint16_t>(count));
  out.append(question);
  out.append(records);
  return out;
}

}  // namespace sshtunnel::acme
