/*
 * Checks how text from a plugin is cleaned before use, and how a denial built from such text is
 * written to a session.
 */
#include "sshtunnel/plugin/standalone_plugin_events.h"

#include <gtest/gtest.h>

namespace sshtunnel {
namespace {

TEST(SanitizeStandaloneValue, Cases) {
  struct Case {
    // Control characters such as \x01, \x7f and the newline are dropped, while the stray byte \xff
    // becomes U+FFFD. The limit cuts 300 characters down to 200.
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"  plain  ", 100, "plain"},
      {"a\x01" "b\x7f" "c\n", 100, "abc"},
      {"bad\xff" "byte", 100, "bad\xEF\xBF\xBD" "byte"},
      {"\xC2\x85" "x\xC2\x80" "\xC2\xA0", 100, "x\xC2\x80"},  // C1 controls stay; Unicode spaces trimmed
      {"\t spaced out \r\n", 100, "spaced out"},
      {std::string(300, 'r'), 200, std::string(200, 'r')},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeStandaloneValue(c.in, c.limit), c.want) << c.in;
}

// Collects the output in memory and reports every write as complete.
struct CaptureWriter : SessionWriter {
  std::string out;
  base::Result<std::size_t> Write(std::string_view text) override {
    out += text;
    return text.size();
  }
};

TEST(WriteStandalonePluginDenial, CleansAndDefaults) {
  CaptureWriter w;
  writeStandalonePluginDenial(&w, "  no\x01 way ");
  // Nothing is left of this reason after cleaning, so the default text takes its place. The null
  // writer below must be accepted and add nothing.
  writeStandalonePluginDenial(&w, " \x02 ");
  writeStandalonePluginDenial(nullptr, "nobody hears");
  EXPECT_EQ(w.out,
            "Zelvio plugin denied the request: no way\r\n"
            "Zelvio plugin denied the request: request denied by the instance policy\r\n");
}

}  // namespace
}  // namespace sshtunnel
