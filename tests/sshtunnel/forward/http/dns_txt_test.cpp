/*
 * Runs the TXT lookup and the fingerprint resolver against a small UDP name server on the loopback
 * interface. Each test starts a server with its own zone, publishes its address through an
 * environment variable, and then drives the coroutine under test to its end on a separate
 * io_context. The server answers from its own thread, so the blocking test thread cannot hold it
 * up. The variable has to be set before the lookup and is cleared after each test.
 */
#include "sshtunnel/forward/http/dns_txt.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using Records = std::vector<std::string>;

// A name server on the loopback interface that knows one zone of TXT records. A name listed with no
// records exists without TXT records (NOERROR, no answers); any other name does not exist (NXDOMAIN). A
// silent server never answers.
class TXTServer {
 public:
  using Zone = std::map<std::string, std::vector<std::vector<std::string>>>;  // name -> records -> strings

  // Port 0 lets the system pick a free port. The first receive is queued before the thread starts,
  // because run() returns at once when it has no work.
  explicit TXTServer(Zone zone, bool silent = false)
      : zone_(std::move(zone)), silent_(silent), socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go, since its handler uses the socket, the buffer
  // and the zone.
  ~TXTServer() {
    io_.stop();
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

 private:
  // One receive is outstanding at a time: the next starts only after the reply is sent, so the
  // shared buffer and peer address are not overwritten while in use. A silent server still reads
  // queries and drops them.
  void receive() {
    socket_.async_receive_from(asio::buffer(buf_), peer_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      if (!silent_) {
        const std::string reply = answer(std::string(buf_.data(), n));
        boost::system::error_code ignored;
        if (!reply.empty()) socket_.send_to(asio::buffer(reply), peer_, 0, ignored);
      }
      receive();
    });
  }

  // DNS integers are big-endian, high byte first.
  static void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  }

  // Parses the single question after the 12-byte header and builds the whole reply. For multi.test
  // the labels take bytes 12 to 22 and the terminating zero is byte 23, so the type starts at 24
  // and the question ends before 28. A truncated query yields an empty string, for which nothing
  // is sent.
  std::string answer(const std::string& query) const {
    if (query.size() < 12) return {};
    std::string name;
    std::size_t pos = 12;
    while (pos < query.size() && query[pos] != 0) {
      const auto len = static_cast<unsigned char>(query[pos]);
      if (!name.empty()) name += '.';
      name += query.substr(pos + 1, len);
      pos += 1 + len;
    }
    pos += 1;
    if (pos + 4 > query.size()) return {};
    const unsigned qtype = (static_cast<unsigned char>(query[pos]) << 8) | static_cast<unsigned char>(query[pos + 1]);
    pos += 4;

    const auto it = zone_.find(name);
    std::vector<std::vector<std::string>> records;
    // A listed name asked for another record type gets NOERROR with no answers.
    if (it != zone_.end() && qtype == 16) records = it->second;
    std::string out = query.substr(0, 2);                                  // id
    out += static_cast<char>(0x80 | 0x04 | (query[2] & 0x01));             // response, authoritative, RD echoed
    out += static_cast<char>(0x80 | (it == zone_.end() ? 3 : 0));          // RA; NXDOMAIN or NOERROR
    // Section counts: one question, the answers, then no authority and no additional records.
    put16(out, 1);
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out += query.substr(12, pos - 12);  // the question, as asked
    for (const auto& strings : records) {
      std::string rdata;
      // Each string carries a one-byte length, so 255 characters is the longest possible; "part
      // one " and "part two" become 10 + 9 = 19 bytes.
      for (const auto& s : strings) rdata += static_cast<char>(s.size()) + s;
      // A compression pointer: the two top bits mark it, and the remaining value 12 is the offset
      // where the question's name begins.
      out += "\xc0\x0c";  // the name of the question
      put16(out, 16);
      put16(out, 1);
      // The explicit length is needed because the literal starts with zero bytes, which would
      // otherwise end it at once.
      out += std::string("\0\0\0\x3c", 4);  // TTL 60
      put16(out, static_cast<unsigned>(rdata.size()));
      out += rdata;
    }
    return out;
  }

  const Zone zone_;
  const bool silent_;
  // Declared before the socket, which is constructed from it.
  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint peer_;
  std::array<char, 1500> buf_{};
  std::thread thread_;
};

// Runs the coroutine to completion on a fresh io_context; get() then returns its value or rethrows
// its exception.
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return result.get();
}

class DNSTXTTest : public ::testing::Test {
 protected:
  void useServer(const TXTServer& server) { ::setenv("SSHTUNNEL_TEST_DNS_SERVER", server.address().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSHTUNNEL_TEST_DNS_SERVER"); }
};

// An empty record keeps its place as an empty string, and 255 + 1 characters come back as one
// 256-character value. A name that is absent and one without TXT records give the same error text,
// although the server answers them differently.
TEST_F(DNSTXTTest, LookupJoinsEachRecordsStringsAndKeepsRecordOrder) {
  TXTServer server({{"multi.test", {{"v=1"}, {"part one ", "part two"}, {""}, {std::string(255, 'x'), "y"}}},
                    {"empty.test", {}}});
  useServer(server);
  auto got = run(sshtunnel::util::LookupTXT("multi.test", 5s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (Records{"v=1", "part one part two", "", std::string(255, 'x') + "y"}));

  for (const char* name : {"missing.test", "empty.test"}) {
    auto err = run(sshtunnel::util::LookupTXT(name, 5s));
    ASSERT_FALSE(err.has_value()) << name;
    EXPECT_EQ(err.error().message(), std::string("lookup ") + name + ": no such host");
  }
}

TEST_F(DNSTXTTest, SilentServerEndsAtTheTimeLimit) {
  TXTServer server({}, /*silent=*/true);
  useServer(server);
  // The lower bound shows that the lookup really waited for its limit instead of failing early.
  const auto start = std::chrono::steady_clock::now();
  auto got = run(sshtunnel::util::LookupTXT("slow.test", 200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "lookup slow.test: i/o timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms) << "the resolver's own retries must not outlast the limit";
}

TEST_F(DNSTXTTest, FingerprintsPreferTheDedicatedNameAndFallBackToPrefixedRecords) {
  TXTServer server({
      {"_zelvio-authkey.both.test", {{"SHA256:dedicated"}, {"second"}}},
      {"both.test", {{"authkeyfp=SHA256:apex"}}},
      {"_zelvio-authkey.unrelated.test", {{"hello"}}},
      {"unrelated.test", {{"authkeyfp=SHA256:mine"}}},
      {"apex.test", {{"v=spf1 -all"}, {"authkeyfp=SHA256:one"}, {"AUTHKEYFP=SHA256:case"}, {"authkeyfp="}, {"authkeyfp=SHA256:", "two"}}},
      {"_zelvio-authkey.emptyname.test", {}},
      {"emptyname.test", {{"authkeyfp=SHA256:fallback"}}},
      {"noproof.test", {{"something else"}}},
  });
  useServer(server);
  const struct {
    const char* domain;
    Records want;
    const char* error;  // expected error text instead, when not null
  } cases[] = {
      {"both.test", {"SHA256:dedicated", "second"}, nullptr},
      {"unrelated.test", {"hello"}, nullptr},  // the apex record is never consulted
      {"apex.test", {"SHA256:one", "", "SHA256:two"}, nullptr},
      {"emptyname.test", {"SHA256:fallback"}, nullptr},
      {"noproof.test", {}, nullptr},
      {"nowhere.test", {}, "lookup nowhere.test: no such host"},
  };
  for (const auto& c : cases) {
    auto got = run(sshtunnel::util::resolveTXTFingerprints(c.domain));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.domain;
      EXPECT_EQ(got.error().message(), c.error) << c.domain;
    } else {
      ASSERT_TRUE(got.has_value()) << c.domain << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.domain;
    }
  }
}

}  // namespace
