/*
 * Feeds hand-built DNS queries to AnswerDnsQuery and checks the bytes that come back. Query turns
 * its fields into a wire message, and its defaults form a valid TXT question for the zone, so a
 * case states only what it changes. decode() reads the answer with its own strict parser, and one
 * loop compares the result with the case's expectations. The expected outcomes are no answer at
 * all, an error code, an empty answer, or the TXT values in order.
 */
#include "sshtunnel/acme/dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sshtunnel::acme {
namespace {

constexpr std::string_view kZone = "_acme-challenge.tunnels.test";

// Network byte order, high byte first: 0x1234 is written as 12 34.
void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// A name on the wire from its labels.
std::string wireName(const std::vector<std::string>& labels) {
  std::string out;
  for (const auto& l : labels) {
    // Nothing here limits a label or the whole name, so cases can build names that break the
    // rules: four labels of 63 bytes make 4 * 64 + 1 = 257 bytes, over the 255 allowed.
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back('\0');
  return out;
}

// Query's default name copies this, so it has to be set up before any Query is built. It is 16 + 8
// + 5 + 1 = 30 bytes long.
const std::string kZoneWire = wireName({"_acme-challenge", "tunnels", "test"});
const std::string kZoneWireMixed = wireName({"_ACME-Challenge", "TUNNELS", "test"});

struct Query {
  unsigned id = 0x1234;
  unsigned flags = 0x0100;  // RD, as stub resolvers send
  // The section counts are written as given and not derived from the content, so a case can claim
  // two questions while sending one.
  unsigned qd = 1, an = 0, ns = 0, ar = 0;
  std::string name = kZoneWire;
  unsigned type = kDnsTypeTxt;
  unsigned klass = kDnsClassIn;
  std::string after;  // bytes after the question (EDNS, garbage)
  // npos keeps the whole message, since substr stops at the end by itself.
  std::size_t cut = std::string::npos;  // keep only this many bytes

  std::string bytes() const {
    std::string out;
    put16(out, id);
    put16(out, flags);
    put16(out, qd);
    put16(out, an);
    put16(out, ns);
    put16(out, ar);
    out += name;
    put16(out, type);
    put16(out, klass);
    out += after;
    return out.substr(0, cut);
  }
};

// What an answer says, read independently of the code under test.
struct Decoded {
  unsigned id = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false;
  unsigned opcode = 0, rcode = 0, qd = 0, an = 0;
  std::string question;  // the question section's bytes
  std::vector<std::string> txt;
  // Stays false on every early return from decode(), so a test must check it before trusting the
  // other fields.
  bool wellFormed = false;
};

// The casts keep bytes from 0x80 up from being sign-extended. The caller makes sure that at + 1 is
// inside the message.
unsigned get16(const std::string& m, std::size_t at) {
  return (static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]);
}

Decoded decode(const std::string& m) {
  Decoded d;
  if (m.size() < 12) return d;
  d.id = get16(m, 0);
  const unsigned f = get16(m, 2);
  // For example, flags of 0x8500 mean a response (0x8000) that is authoritative (0x0400) and has
  // RD set (0x0100), with opcode and rcode 0.
  d.qr = f & 0x8000;
  d.opcode = (f >> 11) & 0xF;
  d.aa = f & 0x0400;
  d.tc = f & 0x0200;
  d.rd = f & 0x0100;
  d.ra = f & 0x0080;
  d.rcode = f & 0xF;
  d.qd = get16(m, 4);
  d.an = get16(m, 6);
  // Authority or additional records count as malformed here, even when the query carried an EDNS
  // record.
  if (get16(m, 8) != 0 || get16(m, 10) != 0) return d;
  std::size_t at = 12;
  if (d.qd == 1) {
    while (at < m.size() && m[at] != 0) at += 1 + static_cast<unsigned char>(m[at]);
    // Skips the name's closing zero, the type and the class. For the zone's name the zero is at
    // offset 41, so the question ends at 46 and is 34 bytes long.
    at += 5;
    if (at > m.size()) return d;
    d.question = m.substr(12, at - 12);
  }
  for (unsigned i = 0; i < d.an; ++i) {
    // A record's fixed part is 12 bytes: name pointer, type, class, four bytes of TTL and the data
    // length. 0xC00C is a compression pointer to offset 12, where the question's name starts. The
    // TTL is not checked.
    if (at + 12 > m.size() || get16(m, at) != 0xC00C || get16(m, at + 2) != kDnsTypeTxt ||
        get16(m, at + 4) != kDnsClassIn) {
      return d;
    }
    const unsigned rdlen = get16(m, at + 10);
    at += 12;
    // The data must be exactly one character-string: a length byte and its text. For
    // "second-value" that is 12 in the length byte and 13 in rdlen.
    if (at + rdlen > m.size() || rdlen == 0 || static_cast<unsigned char>(m[at]) + 1u != rdlen) return d;
    d.txt.push_back(m.substr(at + 1, rdlen - 1));
    at += rdlen;
  }
  // Bytes left over after the last counted record make the answer malformed.
  d.wellFormed = at == m.size();
  return d;
}

TEST(DnsAnswer, Cases) {
  // The sizes matter to the case with a limit of 80: header and question take 46 bytes, and the
  // second value's record 25. That one alone would fit, yet the case expects no values and TC set,
  // not a partial list.
  const std::vector<std::string> two{"first-value-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "second-value"};
  const std::vector<std::string> none;
  struct Case {
    const char* what;
    Query query;
    const std::vector<std::string>* values;
    std::size_t limit;
    // When false, the loop stops after seeing that there is no answer, and the fields below go
    // unread.
    bool answered;
    // 0 is NOERROR, 1 a format error, 4 not implemented and 5 refused.
    unsigned rcode;
    std::vector<std::string> txt;
    bool questionEchoed;
    bool tc;
  };
  auto with = [](auto f) {
    Query q;
    f(q);
    return q;
  };
  // Refusals are expected to echo the question, while format errors and the unimplemented opcode
  // come back with an empty question section.
  const std::vector<Case> cases = {
      {"TXT for the zone gets every value", Query{}, &two, kDnsUdpLimit, true, 0, two, true, false},
      {"the name matches in any case, and the question is echoed as sent",
       with([](Query& q) { q.name = kZoneWireMixed; }), &two, kDnsUdpLimit, true, 0, two, true, false},
      {"ANY for the zone gets the TXT values", with([](Query& q) { q.type = kDnsTypeAny; }), &two, kDnsUdpLimit, true,
       0, two, true, false},
      {"nothing pending: an empty NOERROR", Query{}, &none, kDnsUdpLimit, true, 0, {}, true, false},
      {"another type for the zone: an empty NOERROR", with([](Query& q) { q.type = 1; }), &two, kDnsUdpLimit, true, 0,
       {}, true, false},
      {"another name is refused", with([](Query& q) { q.name = wireName({"www", "tunnels", "test"}); }), &two,
       kDnsUdpLimit, true, 5, {}, true, false},
      {"a name below the zone is refused",
       with([](Query& q) { q.name = wireName({"x", "_acme-challenge", "tunnels", "test"}); }), &two, kDnsUdpLimit,
       true, 5, {}, true, false},
      {"a label holding a dot never equals the zone",
       with([](Query& q) { q.name = wireName({"_acme-challenge.tunnels", "test"}); }), &two, kDnsUdpLimit, true, 5,
       {}, true, false},
      {"the root is refused", with([](Query& q) { q.name = std::string(1, '\0'); }), &two, kDnsUdpLimit, true, 5, {},
       true, false},
      {"class CHAOS is refused", with([](Query& q) { q.klass = 3; }), &two, kDnsUdpLimit, true, 5, {}, true, false},
      {"class ANY is answered", with([](Query& q) { q.klass = kDnsClassAny; }), &two, kDnsUdpLimit, true, 0, two, true,
       false},
      {"EDNS and garbage after the question are ignored",
       with([](Query& q) {
         q.ar = 1;
         // An OPT record: root name, type 0x29, a UDP size of 0x04d0 (1232), then a zero TTL and
         // length. The explicit 11 is needed because the bytes contain zeros, which would end a
         // plain literal at once.
         q.after = std::string("\0\0\x29\x04\xd0\0\0\0\0\0\0", 11) + "garbage";
       }),
       &two, kDnsUdpLimit, true, 0, two, true, false},
      {"a compressed question name is a format error",
       with([](Query& q) { q.name = std::string("\x03www\xc0\x0c", 6); }), &two, kDnsUdpLimit, true, 1, {}, false,
       false},
      {"a reserved label kind is a format error",
       with([](Query& q) { q.name = std::string("\x41", 1) + std::string(65, 'a') + std::string(1, '\0'); }), &two,
       kDnsUdpLimit, true, 1, {}, false, false},
      {"a name over 255 bytes is a format error",
       with([](Query& q) { q.name = wireName({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                               std::string(63, 'd')}); }),
       &two, kDnsUdpLimit, true, 1, {}, false, false},
      {"two questions are a format error", with([](Query& q) { q.qd = 2; }), &two, kDnsUdpLimit, true, 1, {}, false,
       false},
      {"no question is a format error", with([](Query& q) { q.qd = 0; }), &two, kDnsUdpLimit, true, 1, {}, false,
       false},
      {"records in the answer section are a format error", with([](Query& q) { q.an = 1; }), &two, kDnsUdpLimit,
       true, 1, {}, false, false},
      {"a question cut inside its type is a format error", with([](Query& q) { q.cut = 12 + kZoneWire.size() + 1; }),
       &two, kDnsUdpLimit, true, 1, {}, false, false},
      {"a question cut inside its name is a format error", with([](Query& q) { q.cut = 12 + 5; }), &two,
       kDnsUdpLimit, true, 1, {}, false, false},
      {"an opcode other than QUERY is not implemented", with([](Query& q) { q.flags = 2u << 11; }), &two,
       kDnsUdpLimit, true, 4, {}, false, false},
      {"an answer over the limit is truncated", Query{}, &two, 80, true, 0, {}, true, true},
      {"a response is never answered", with([](Query& q) { q.flags = 0x8000; }), &two, kDnsUdpLimit, false, 0, {},
       false, false},
      {"less than a header is never answered", with([](Query& q) { q.cut = 11; }), &two, kDnsUdpLimit, false, 0, {},
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string query = c.query.bytes();
    const auto answer = AnswerDnsQuery(query, kZone, *c.values, c.limit);
    // Must be an ASSERT, as the answer is dereferenced below.
    ASSERT_EQ(answer.has_value(), c.answered);
    if (!c.answered) continue;
    const Decoded d = decode(*answer);
    EXPECT_TRUE(d.wellFormed);
    EXPECT_LE(answer->size(), c.limit);
    EXPECT_EQ(d.id, c.query.id);
    EXPECT_TRUE(d.qr);
    EXPECT_TRUE(d.aa);
    EXPECT_FALSE(d.ra) << "never offers recursion";
    EXPECT_EQ(d.rd, (c.query.flags & 0x0100) != 0);
    // Holds for the unimplemented opcode too: that query carries opcode 2, but its answer is
    // expected to carry 0.
    EXPECT_EQ(d.opcode, 0u);
    EXPECT_EQ(d.rcode, c.rcode);
    EXPECT_EQ(d.tc, c.tc);
    EXPECT_EQ(d.txt, c.txt);
    if (c.questionEchoed) {
      EXPECT_EQ(d.qd, 1u);
      // Compared with the bytes sent, not with kZone, so a mixed-case name must come back with its
      // case unchanged. The 4 covers type and class.
      EXPECT_EQ(d.question, query.substr(12, c.query.name.size() + 4));
    } else {
      EXPECT_EQ(d.qd, 0u);
    }
  }
}

}  // namespace
}  // namespace sshtunnel::acme
