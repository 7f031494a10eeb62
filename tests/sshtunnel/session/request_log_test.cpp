/*
 * Checks a log that passes request lines to a session but holds back a flood, and the text of
 * those lines. The flood tests make all their Write calls before the io_context runs, so no timer
 * can fire between them; run() then lets the summary out. The format tests pass a fixed time
 * point, so whole lines can be compared.
 */
#include "sshtunnel/session/request_log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace sshtunnel {
namespace {

// Collects lines; refuses them while `full` is set, as a session whose window stays shut does.
class CollectingWriter final : public SessionWriter {
 public:
  base::Result<std::size_t> Write(std::string_view text) override {
    if (full) return base::Error("session output is not being read");
    lines.emplace_back(text);
    return text.size();
  }
  std::vector<std::string> lines;
  bool full = false;
};

TEST(RequestLogTest, AFloodGetsTwentyLinesAndOneSummary) {
  boost::asio::io_context io;
  auto writer = std::make_shared<CollectingWriter>();
  auto log = std::make_shared<RequestLog>(writer);
  for (int i = 0; i < 50; ++i) log->Write(io.get_executor(), "line " + std::to_string(i) + "\r\n");
  ASSERT_EQ(writer->lines.size(), 20u);
  EXPECT_EQ(writer->lines.front(), "line 0\r\n");
  EXPECT_EQ(writer->lines.back(), "line 19\r\n");
  io.run();  // the summary's timer
  ASSERT_EQ(writer->lines.size(), 21u);
  // 50 lines came in and 20 were written, so the summary stands for the other 30.
  EXPECT_EQ(writer->lines.back(), "30 more requests\r\n");
  // A new second writes again.
  log->Write(io.get_executor(), "later\r\n");
  // The context is not run again, so this line was written inside the Write call and not by a
  // timer.
  EXPECT_EQ(writer->lines.back(), "later\r\n");
}

TEST(RequestLogTest, LinesASlowSessionRefusesAreCounted) {
  boost::asio::io_context io;
  auto writer = std::make_shared<CollectingWriter>();
  auto log = std::make_shared<RequestLog>(writer);
  writer->full = true;
  // The three are far below the limit of twenty, so only the writer's refusal can make them count
  // as missed.
  for (int i = 0; i < 3; ++i) log->Write(io.get_executor(), "x\r\n");
  EXPECT_TRUE(writer->lines.empty());
  writer->full = false;
  io.run();
  ASSERT_EQ(writer->lines.size(), 1u);
  EXPECT_EQ(writer->lines[0], "3 more requests\r\n");
}

TEST(RequestLogTest, LineFormats) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797568267));  // 2026-12-18T04:31:07Z
  EXPECT_EQ(httpRequestLogLine(at, "203.0.113.7:51000", "GET", "/a?b=1", 200, std::chrono::milliseconds(3), 1234),
            "2026-12-18T04:31:07Z 203.0.113.7 GET /a?b=1 200 3ms 1234 bytes\r\n");
  // Control characters go, bytes beyond ASCII (C1 controls in UTF-8 among them) are escaped, and the path is
  // cut to 120 bytes, never inside an escape.
  const std::string line = httpRequestLogLine(at, "[2001:db8::1]:443", "POST", "/x\r\n\x1b[2Jy\xC2\x9B" "2J", 404, {}, 0);
  // The ESC byte is dropped but the printable "[2J" after it stays, while C2 9B turns into six
  // ASCII characters.
  EXPECT_EQ(line, "2026-12-18T04:31:07Z 2001:db8::1 POST /x[2Jy%C2%9B2J 404 0ms 0 bytes\r\n");
  // The slash and 116 letters make 117 bytes; "%C3" brings them to exactly 120, so "%A9" and the
  // tail are dropped.
  const std::string longPath = "/" + std::string(116, 'a') + "\xC3\xA9" + "tail";
  const std::string cut = httpRequestLogLine(at, "1.2.3.4:5", "GET", longPath, 200, {}, 0);
  EXPECT_NE(cut.find(" /" + std::string(116, 'a') + "%C3 200"), std::string::npos) << cut;
  EXPECT_EQ(tcpConnectLogLine(at, "[::ffff:10.0.0.1]:4000", 2222),
            "2026-12-18T04:31:07Z ::ffff:10.0.0.1 TCP connected to port 2222\r\n");
  EXPECT_EQ(tcpCloseLogLine(at, "10.0.0.1:4000", std::chrono::milliseconds(2100), 120, 4096),
            "2026-12-18T04:31:07Z 10.0.0.1 TCP closed after 2.1s, 120 bytes from the visitor, 4096 bytes to the "
            "visitor\r\n");
}

}  // namespace
}  // namespace sshtunnel
